/*
 * Calls the three order registration routines in turn on one Program.
 */
#include "orders/orders.h"
#include "orders/post.h"

namespace vm {

void RegisterOrders(Program& p) {
  RegisterPost(p);
  RegisterOrder(p);
  RegisterDeliv(p);
}

}  // namespace vm
