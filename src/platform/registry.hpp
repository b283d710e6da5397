// Any thread. Read access to the Windows registry, behind an interface so the lookups built
// on it run (against a fake) on every platform. Failures read as "nothing there".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

enum class RegistryHive { CurrentUser, LocalMachine };
enum class RegistryView { Native, Wow32 };

class RegistryReader {
  public:
    virtual ~RegistryReader() = default;
    // Names of the values of `key`, in the registry's enumeration order; empty on failure.
    virtual std::vector<std::string> value_names(RegistryHive hive,
                                                 const std::string& key) const = 0;
    // A string value, or nothing when the key or value is missing or not text.
    virtual std::optional<std::string> read_string(RegistryHive hive, const std::string& key,
                                                   const std::string& value,
                                                   RegistryView view) const = 0;
};

// The machine's registry on Windows; elsewhere a registry with nothing in it.
std::shared_ptr<const RegistryReader> system_registry();

}  // namespace korvane::platform
