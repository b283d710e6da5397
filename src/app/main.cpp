#include "core/constants.hpp"
#include "core/logger.hpp"

int main() {
    korvane::log_line("Korvane Server {}", korvane::VERSION);
    return 0;
}
