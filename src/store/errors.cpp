#include "store/errors.h"

namespace nvs::store {

std::string error_detail(const StoreError& error) {
  struct Visitor {
    std::string operator()(const DbError& e) const { return e.message; }
    std::string operator()(const ModelError& e) const { return e.text(); }
    std::string operator()(const NotFoundError& e) const { return e.kind + " " + e.id; }
    std::string operator()(const OtherError& e) const { return e.message; }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace nvs::store
