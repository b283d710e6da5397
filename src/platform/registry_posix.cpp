/*
 * Answers every registry lookup off Windows with nothing: no value names and no strings. A single
 * shared reader serves every caller.
 */
#include "platform/registry.hpp"

namespace korvane::platform {
namespace {

class NoRegistry final : public RegistryReader {
  public:
    std::vector<std::string> value_names(RegistryHive, const std::string&) const override {
        return {};
    }
    std::optional<std::string> read_string(RegistryHive, const std::string&, const std::string&,
                                           RegistryView) const override {
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<const RegistryReader> system_registry() {
    // Built once, on the first call; later calls share it.
    static const auto registry = std::make_shared<NoRegistry>();
    return registry;
}

}  // namespace korvane::platform
