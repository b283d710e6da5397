// SimConnect exists only on Windows: here the library is never available.
#include <stdexcept>

#include "platform/simconnect.hpp"

namespace korvane::platform {

namespace {

class MissingSimConnect final : public SimConnectLibrary {
  public:
    bool available() const override { return false; }
    std::unique_ptr<SimConnectSession> open(std::string_view) override {
        throw std::runtime_error("SimConnect is not available on this platform");
    }
};

}  // namespace

std::shared_ptr<SimConnectLibrary> system_simconnect_library() {
    static const auto library = std::make_shared<MissingSimConnect>();
    return library;
}

}  // namespace korvane::platform
