#include "vokobject.hpp"

namespace vok {

VokObject::VokObject(std::string name_, const platform::Logger* upstream_logger)
    : name(std::move(name_)),
      logger(
          &platform::Logger::get(upstream_logger != nullptr ? upstream_logger->name() + "." + name : name)) {}

}  // namespace vok
