// SimConnect on Windows: the client library is loaded at run time, so the program starts and
// runs without MSFS installed. The entry points are declared here from the library's C
// interface; only the calls the MSFS link needs are used.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/simconnect.hpp"

namespace korvane::platform {

namespace {

// --- the library's C interface (the parts used here) -------------------------------------
using SimHandle = HANDLE;
// These values, like the two structures below, must match the client library's own definitions,
// because they are passed to it and read back from its messages unchanged.
constexpr DWORD OBJECT_ID_USER = 0;
constexpr int DATATYPE_FLOAT64 = 4;
constexpr int DATATYPE_STRING32 = 6;
constexpr int PERIOD_ONCE = 1;
constexpr DWORD RECV_ID_QUIT = 3;
constexpr DWORD RECV_ID_SIMOBJECT_DATA = 8;
constexpr DWORD GROUP_PRIORITY_HIGHEST = 1;
constexpr DWORD EVENT_FLAG_GROUPID_IS_PRIORITY = 0x00000010;
constexpr DWORD UNUSED = 0xFFFFFFFF;

// Every message from GetNextDispatch starts with this header, whose id tells which kind of message
// follows.
struct Recv {
    DWORD size;
    DWORD version;
    DWORD id;
};
// In a data answer the requested values start at data, 40 bytes after the start of the message,
// and may run past the end of this structure.
struct RecvSimObjectData {
    Recv header;
    DWORD request_id;
    DWORD object_id;
    DWORD define_id;
    DWORD flags;
    DWORD entry_number;
    DWORD out_of;
    DWORD define_count;
    DWORD data;  // first DWORD of the data block
};

using OpenFn = HRESULT(__stdcall*)(SimHandle*, LPCSTR, HWND, DWORD, HANDLE, DWORD);
using CloseFn = HRESULT(__stdcall*)(SimHandle);
using AddToDataDefinitionFn = HRESULT(__stdcall*)(SimHandle, DWORD, const char*, const char*, int,
                                                  float, DWORD);
using RequestDataOnSimObjectFn = HRESULT(__stdcall*)(SimHandle, DWORD, DWORD, DWORD, int, DWORD,
                                                     DWORD, DWORD, DWORD);
using GetNextDispatchFn = HRESULT(__stdcall*)(SimHandle, Recv**, DWORD*);
using SetDataOnSimObjectFn = HRESULT(__stdcall*)(SimHandle, DWORD, DWORD, DWORD, DWORD, DWORD,
                                                 void*);
using MapClientEventToSimEventFn = HRESULT(__stdcall*)(SimHandle, DWORD, const char*);
using TransmitClientEventFn = HRESULT(__stdcall*)(SimHandle, DWORD, DWORD, DWORD, DWORD, DWORD);

// Every entry point stays null until resolved from the loaded library; the constructor below marks
// the library available only when all of them resolved.
struct Api {
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    AddToDataDefinitionFn add_to_data_definition = nullptr;
    RequestDataOnSimObjectFn request_data = nullptr;
    GetNextDispatchFn next_dispatch = nullptr;
    SetDataOnSimObjectFn set_data = nullptr;
    MapClientEventToSimEventFn map_event = nullptr;
    TransmitClientEventFn transmit_event = nullptr;
};

template <class Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
    // GetProcAddress returns a generic procedure pointer; casting through void* gives it the
    // declared signature.
    out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return out != nullptr;
}

// Turns a failed HRESULT into the std::runtime_error the interface promises, naming the call, as
// in "SetDataOnSimObject failed".
void check(HRESULT result, const char* what) {
    if (FAILED(result)) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

// SimConnect wants units with every number; these are the ones the telemetry expects.
const char* units_of(std::string_view name) {
    static const std::map<std::string_view, const char*> UNITS = {
        {"AIRSPEED INDICATED", "knots"},
        {"DESIGN SPEED VS0", "knots"},
        {"INDICATED ALTITUDE", "feet"},
        {"RADIO HEIGHT", "feet"},
        {"PLANE HEADING DEGREES MAGNETIC", "degrees"},
        {"ATTITUDE INDICATOR PITCH DEGREES", "degrees"},
        {"ATTITUDE INDICATOR BANK DEGREES", "degrees"},
        {"VERTICAL SPEED", "feet per minute"},
        {"PLANE LATITUDE", "degrees"},
        {"PLANE LONGITUDE", "degrees"},
        {"GROUND VELOCITY", "knots"},
        {"AIRSPEED MACH", "mach"},
        {"FLAPS HANDLE PERCENT", "percent"},
        {"GEAR HANDLE POSITION", "bool"},
        {"SPOILERS HANDLE POSITION", "percent"},
        {"FUEL TOTAL QUANTITY WEIGHT", "pounds"},
        {"FUEL TANK LEFT MAIN QUANTITY", "pounds"},
        {"FUEL TANK RIGHT MAIN QUANTITY", "pounds"},
        {"TOTAL WEIGHT", "pounds"},
        {"EMPTY WEIGHT", "pounds"},
        {"PAYLOAD STATION WEIGHT", "pounds"},
        {"STRUCTURAL ICE PCT", "percent"},
        {"AUTOPILOT ALTITUDE LOCK VAR", "feet"},
        {"AUTOPILOT AIRSPEED HOLD VAR", "knots"},
    };
    // The index after ':' does not change the units: "TURB ENG N1:2" gives base "TURB ENG N1",
    // which matches the prefix and yields "percent". Names not in the table default to "bool".
    const std::string_view base = name.substr(0, name.find(':'));
    if (base.starts_with("TURB ENG")) {
        return "percent";
    }
    const auto it = UNITS.find(base);
    return it == UNITS.end() ? "bool" : it->second;
}

class WinSession final : public SimConnectSession {
  public:
    // The entry points are held by reference, so the library object must outlive every session it
    // opened; the destructor closes the connection.
    WinSession(const Api& api, SimHandle handle) : api_(api), handle_(handle) {}
    ~WinSession() override { close(); }

    // Only records the age limit, which stays at 2000 ms until this is called; requests are sent
    // one at a time by read_variable, and the event layer needs no setup.
    void create_request_layer(std::chrono::milliseconds max_age) override { max_age_ = max_age; }
    void create_event_layer() override {}

    std::optional<SimVarHandle> find_variable(std::string_view name) override {
        // Each variable's index in variables_ is at once its handle, its data definition id and
        // its request id. Handles therefore run 0, 1, 2 in lookup order, and a name looked up
        // twice gets two definitions.
        const auto id = static_cast<DWORD>(variables_.size());
        const std::string text(name);
        // ATC MODEL is the only text variable: it is defined as a 32-byte string with no units,
        // every other name as a double in the units from units_of.
        const bool is_text = text == "ATC MODEL";
        check(api_.add_to_data_definition(
                  handle_, id, text.c_str(), is_text ? nullptr : units_of(text),
                  is_text ? DATATYPE_STRING32 : DATATYPE_FLOAT64, 0.0F, UNUSED),
              "AddToDataDefinition");
        variables_.push_back({text, is_text, std::nullopt, {}});
        // Never answers nothing; a failed AddToDataDefinition throws instead.
        return id;
    }

    std::optional<SimValue> read_variable(SimVarHandle variable) override {
        // at throws std::out_of_range for a handle that find_variable did not give.
        Variable& v = variables_.at(variable);
        const auto now = std::chrono::steady_clock::now();
        // A cached value is served while it is younger than max_age_. With the 2000 ms default, a
        // value received at t=0 answers reads until t=2000 ms. A read at t=2500 ms sends a new
        // one-time request.
        if (!v.value || now - v.read_at > max_age_) {
            check(api_.request_data(handle_, variable, variable, OBJECT_ID_USER, PERIOD_ONCE, 0, 0,
                                    0, 0),
                  "RequestDataOnSimObject");
            // Waits at most 200 ms; when no answer arrives in time, the earlier value, or nothing,
            // is returned.
            pump_until(variable, now + std::chrono::milliseconds(200));
        }
        return v.value;
    }

    void write_variable(SimVarHandle variable, double value) override {
        // Sends one 8-byte double to the variable's definition. The cache takes the written value
        // but keeps its old read_at, so the next read after max_age_ still asks the simulator.
        check(api_.set_data(handle_, variable, OBJECT_ID_USER, 0, 0, sizeof(double), &value),
              "SetDataOnSimObject");
        variables_.at(variable).value = value;
    }

    std::optional<SimEventHandle> find_event(std::string_view name) override {
        // Event handles are indices in events_ and also serve as the client event ids mapped to
        // the simulator's event names; a failed mapping throws.
        const auto id = static_cast<DWORD>(events_.size());
        const std::string text(name);
        check(api_.map_event(handle_, id, text.c_str()), "MapClientEventToSimEvent");
        events_.push_back(text);
        return id;
    }

    void fire_event(SimEventHandle event, std::optional<std::int32_t> value) override {
        // A missing value is sent as 0; a negative value keeps its bits, so -1 becomes 0xFFFFFFFF.
        check(api_.transmit_event(handle_, OBJECT_ID_USER, event,
                                  static_cast<DWORD>(value.value_or(0)), GROUP_PRIORITY_HIGHEST,
                                  EVENT_FLAG_GROUPID_IS_PRIORITY),
              "TransmitClientEvent");
    }

    void close() noexcept override {
        // Clearing the handle makes a second close, such as the destructor's after an explicit
        // one, do nothing.
        if (handle_ != nullptr) {
            api_.close(handle_);
            handle_ = nullptr;
        }
    }

  private:
    // One cached variable: value stays empty until the first answer, and read_at is when the
    // latest answer arrived.
    struct Variable {
        std::string name;
        bool is_text = false;
        std::optional<SimValue> value;
        std::chrono::steady_clock::time_point read_at;
    };

    // Reads answers until the one for `variable` arrived or the deadline passed; other answers
    // refresh their own variables on the way.
    void pump_until(SimVarHandle variable, std::chrono::steady_clock::time_point deadline) {
        bool done = false;
        // Polls the message queue: a failed dispatch or an empty queue sleeps 1 ms and tries
        // again, until the wanted answer arrives or the deadline passes.
        while (!done && std::chrono::steady_clock::now() < deadline) {
            Recv* recv = nullptr;
            DWORD size = 0;
            if (FAILED(api_.next_dispatch(handle_, &recv, &size)) || recv == nullptr) {
                Sleep(1);
                continue;
            }
            // A quit message throws out of the read, which the caller sees as a failed operation.
            if (recv->id == RECV_ID_QUIT) {
                throw std::runtime_error("the simulator closed the connection");
            }
            if (recv->id != RECV_ID_SIMOBJECT_DATA) {
                continue;
            }
            const auto* data = reinterpret_cast<const RecvSimObjectData*>(recv);
            // Answers with a request id this session never issued are skipped.
            if (data->request_id >= variables_.size()) {
                continue;
            }
            Variable& v = variables_[data->request_id];
            const auto* bytes = reinterpret_cast<const char*>(&data->data);
            const std::size_t offset =
                reinterpret_cast<const char*>(&data->data) - reinterpret_cast<const char*>(recv);
            // The bytes after the data offset hold the values, so a 48-byte message leaves 48 - 40
            // = 8 bytes, room for one double.
            const std::size_t available = size > offset ? size - offset : 0;
            if (v.is_text) {
                // Text keeps at most 32 bytes, zero padding included, as SimValue promises.
                v.value = std::string(bytes, std::min<std::size_t>(available, 32));
            } else if (available >= sizeof(double)) {
                double number = 0.0;
                // memcpy reads the double from a position aligned only to 4 bytes.
                std::memcpy(&number, bytes, sizeof number);
                v.value = number;
            }
            v.read_at = std::chrono::steady_clock::now();
            // Only the wanted answer ends the wait; answers for other variables update their own
            // entries and the loop goes on.
            done = data->request_id == variable;
        }
    }

    const Api& api_;
    SimHandle handle_;
    std::chrono::milliseconds max_age_{2000};
    std::vector<Variable> variables_;
    std::vector<std::string> events_;
};

class WinSimConnect final : public SimConnectLibrary {
  public:
    WinSimConnect() {
        // When SimConnect.dll cannot be loaded, construction ends quietly with available_ false.
        module_ = LoadLibraryW(L"SimConnect.dll");
        if (module_ == nullptr) {
            return;
        }
        // The && chain stops at the first missing entry point, so one absent function makes the
        // whole library unavailable.
        available_ =
            resolve(module_, "SimConnect_Open", api_.open) &&
            resolve(module_, "SimConnect_Close", api_.close) &&
            resolve(module_, "SimConnect_AddToDataDefinition", api_.add_to_data_definition) &&
            resolve(module_, "SimConnect_RequestDataOnSimObject", api_.request_data) &&
            resolve(module_, "SimConnect_GetNextDispatch", api_.next_dispatch) &&
            resolve(module_, "SimConnect_SetDataOnSimObject", api_.set_data) &&
            resolve(module_, "SimConnect_MapClientEventToSimEvent", api_.map_event) &&
            resolve(module_, "SimConnect_TransmitClientEvent", api_.transmit_event);
    }

    bool available() const override { return available_; }

    std::unique_ptr<SimConnectSession> open(std::string_view client_name) override {
        if (!available_) {
            throw std::runtime_error("SimConnect library not loaded");
        }
        SimHandle handle = nullptr;
        const std::string name(client_name);
        // The client name is copied so it ends in a NUL; the new session uses api_ by reference.
        check(api_.open(&handle, name.c_str(), nullptr, 0, nullptr, 0), "SimConnect_Open");
        return std::make_unique<WinSession>(api_, handle);
    }

  private:
    HMODULE module_ = nullptr;  // kept loaded for the life of the process
    Api api_;
    bool available_ = false;
};

}  // namespace

std::shared_ptr<SimConnectLibrary> system_simconnect_library() {
    // Built on the first call, which is when the library is loaded; later calls share the same
    // object.
    static const auto library = std::make_shared<WinSimConnect>();
    return library;
}

}  // namespace korvane::platform
