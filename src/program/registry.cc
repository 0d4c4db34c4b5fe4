#include "program/registry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <variant>

namespace vm::program {
namespace {

int ToInt(const engine::Value& v) { return static_cast<int>(std::lround(v.number())); }

// The variable named by a designator with any "M->" alias removed.
std::string_view StripAlias(std::string_view s) {
  s = engine::TrimSpace(s);
  if (s.size() > 3 && (s[0] == 'M' || s[0] == 'm') && s[1] == '-' && s[2] == '>') {
    s.remove_prefix(3);
    s = engine::TrimSpace(s);
  }
  return s;
}

}  // namespace

// One variable: a pointer to storage elsewhere, or storage the registry owns.
using Storage = std::variant<std::string*, int*, double*, bool*, engine::Date*,
                             std::vector<std::string>*, std::vector<int>*, std::vector<double>*,
                             std::vector<engine::Date>*, engine::Value, std::vector<engine::Value>>;

// Variables and each kind of routine have separate maps, so one name may stand for a variable, a
// plain procedure and a menu at once. Map nodes do not move when other names are added, which
// keeps pointers to entries usable across later insertions.
struct Registry::Impl {
  std::map<std::string, Storage> vars;
  std::map<std::string, Proc> procs;
  std::map<std::string, CheckProc> checks;
  std::map<std::string, MenuProc> menus;
  std::map<std::string, LineProc> lines;
  std::map<std::string, SeekProc> seeks;

  Storage* Find(std::string_view name) {
    auto it = vars.find(Key(name));
    return it == vars.end() ? nullptr : &it->second;
  }
  const Storage* Find(std::string_view name) const {
    auto it = vars.find(Key(name));
    return it == vars.end() ? nullptr : &it->second;
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
Registry::~Registry() = default;

std::string Registry::Key(std::string_view name) { return engine::Upper(engine::TrimSpace(name)); }

void Registry::Bind(std::string_view name, std::string* p) { impl_->vars[Key(name)] = p; }
void Registry::Bind(std::string_view name, int* p) { impl_->vars[Key(name)] = p; }
void Registry::Bind(std::string_view name, double* p) { impl_->vars[Key(name)] = p; }
void Registry::Bind(std::string_view name, bool* p) { impl_->vars[Key(name)] = p; }
void Registry::Bind(std::string_view name, engine::Date* p) { impl_->vars[Key(name)] = p; }
void Registry::BindArray(std::string_view name, std::vector<std::string>* p) {
  impl_->vars[Key(name)] = p;
}
void Registry::BindArray(std::string_view name, std::vector<int>* p) { impl_->vars[Key(name)] = p; }
void Registry::BindArray(std::string_view name, std::vector<double>* p) {
  impl_->vars[Key(name)] = p;
}
void Registry::BindArray(std::string_view name, std::vector<engine::Date>* p) {
  impl_->vars[Key(name)] = p;
}

void Registry::Declare(std::string_view name, const engine::Value& initial, bool reset) {
  Storage* s = impl_->Find(name);
  if (s == nullptr) {
    impl_->vars.emplace(Key(name), initial);
    return;
  }
  if (!reset) return;
  if (auto* owned = std::get_if<engine::Value>(s)) {
    *owned = initial;
  } else if (std::holds_alternative<std::vector<engine::Value>>(*s)) {
    *s = initial;
  } else if (auto ref = Var(name)) {
    // A bound field keeps its storage and takes the value in its own type.
    ref->Set(initial);
  }
}

void Registry::DeclareArray(std::string_view name, int size, const engine::Value& initial) {
  impl_->vars[Key(name)] =
      std::vector<engine::Value>(static_cast<size_t>(std::max(size, 0)), initial);
}

engine::Value* Registry::Owned(std::string_view name) {
  Storage* s = impl_->Find(StripAlias(name));
  return s ? std::get_if<engine::Value>(s) : nullptr;
}

std::vector<engine::Value>* Registry::OwnedArray(std::string_view name) {
  Storage* s = impl_->Find(StripAlias(name));
  return s ? std::get_if<std::vector<engine::Value>>(s) : nullptr;
}

bool Registry::HasVar(std::string_view name) const {
  return impl_->Find(StripAlias(name)) != nullptr;
}

namespace {

template <class T>
VarRef ScalarRef(T* p) {
  return VarRef([p] { return engine::Value(*p); },
                [p](const engine::Value& v) {
                  if constexpr (std::is_same_v<T, std::string>) {
                    *p = v.text();
                  } else if constexpr (std::is_same_v<T, int>) {
                    *p = ToInt(v);
                  } else if constexpr (std::is_same_v<T, double>) {
                    *p = v.number();
                  } else if constexpr (std::is_same_v<T, bool>) {
                    *p = v.logical();
                  } else {
                    *p = v.date();
                  }
                });
}

}  // namespace

std::optional<VarRef> Registry::Var(std::string_view designator) const {
  std::string_view d = StripAlias(designator);
  std::string_view name = d;
  std::optional<int> index;  // 1-based
  size_t open = d.find('[');
  if (open != std::string_view::npos) {
    if (d.back() != ']') return std::nullopt;
    name = engine::TrimSpace(d.substr(0, open));
    std::string_view inner = engine::TrimSpace(d.substr(open + 1, d.size() - open - 2));
    if (inner.empty()) return std::nullopt;
    bool digits = true;
    for (char c : inner) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      if (inner.size() > 9) return std::nullopt;
      index = std::stoi(std::string(inner));
    } else {
      // An element indexed by another variable (itself any designator).
      auto by = Var(inner);
      if (!by) return std::nullopt;
      double n = by->Get().number();
      if (!(n >= 1 && n < 1e9)) return std::nullopt;
      index = static_cast<int>(n);
    }
  }
  Storage* s = const_cast<Impl*>(impl_.get())->Find(name);
  if (s == nullptr) return std::nullopt;

  return std::visit(
      [&](auto& st) -> std::optional<VarRef> {
        using S = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<S, engine::Value>) {
          if (index) return std::nullopt;  // not an array
          engine::Value* v = &st;
          return VarRef([v] { return *v; },
                        [v](const engine::Value& nv) { *v = nv.As(v->type()); });
        } else if constexpr (std::is_same_v<S, std::vector<engine::Value>>) {
          if (!index || *index < 1 || *index > static_cast<int>(st.size())) return std::nullopt;
          engine::Value* v = &st[*index - 1];
          return VarRef([v] { return *v; },
                        [v](const engine::Value& nv) { *v = nv.As(v->type()); });
        } else if constexpr (std::is_pointer_v<S>) {
          using T = std::remove_pointer_t<S>;
          if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                        std::is_same_v<T, std::vector<int>> ||
                        std::is_same_v<T, std::vector<double>> ||
                        std::is_same_v<T, std::vector<engine::Date>>) {
            if (!index || *index < 1 || *index > static_cast<int>(st->size())) return std::nullopt;
            auto* elem = &(*st)[*index - 1];
            return ScalarRef(elem);
          } else {
            if (index) return std::nullopt;
            return ScalarRef(st);
          }
        } else {
          return std::nullopt;
        }
      },
      *s);
}

void Registry::DefProc(std::string_view name, Proc p) { impl_->procs[Key(name)] = std::move(p); }
void Registry::DefCheck(std::string_view name, CheckProc p) {
  impl_->checks[Key(name)] = std::move(p);
}
void Registry::DefMenu(std::string_view name, MenuProc p) {
  impl_->menus[Key(name)] = std::move(p);
}
void Registry::DefLine(std::string_view name, LineProc p) {
  impl_->lines[Key(name)] = std::move(p);
}
void Registry::DefSeek(std::string_view name, SeekProc p) {
  impl_->seeks[Key(name)] = std::move(p);
}

namespace {
template <class M>
const typename M::mapped_type* FindIn(const M& m, std::string_view name) {
  auto it = m.find(Registry::Key(name));
  // An entry holding an empty function counts as undefined, so the caller takes its path for
  // missing names instead of calling an empty std::function, which would throw.
  return it == m.end() || !it->second ? nullptr : &it->second;
}
}  // namespace

const Registry::Proc* Registry::FindProc(std::string_view name) const {
  return FindIn(impl_->procs, name);
}
const Registry::CheckProc* Registry::FindCheck(std::string_view name) const {
  return FindIn(impl_->checks, name);
}
const Registry::MenuProc* Registry::FindMenu(std::string_view name) const {
  return FindIn(impl_->menus, name);
}
const Registry::LineProc* Registry::FindLine(std::string_view name) const {
  return FindIn(impl_->lines, name);
}
const Registry::SeekProc* Registry::FindSeek(std::string_view name) const {
  return FindIn(impl_->seeks, name);
}

}  // namespace vm::program
