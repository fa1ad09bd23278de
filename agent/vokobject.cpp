#include "vokobject.hpp"

namespace vok {

VokObject::VokObject(std::string name_, const Logger* upstream_logger)
    : name(std::move(name_)),
      logger(&Logger::get(upstream_logger != nullptr ? upstream_logger->name() + "." + name : name)) {}

}  // namespace vok
