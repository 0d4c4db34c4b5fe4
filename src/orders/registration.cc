/*
 * Runs the three registration routines of the orders code in turn.
 */
#include "orders/orders.h"
#include "orders/post.h"

namespace vm::orders {

void RegisterOrders(program::Program& p) {
  RegisterPost(p);
  RegisterOrder(p);
  RegisterDeliv(p);
}

}  // namespace vm::orders
