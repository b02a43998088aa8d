// Feeds arbitrary packets to the DNS message reader. Beyond not crashing or hanging, whatever
// it accepts must write back and read back as the same message.
#include "dns_message.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = qb::mdns::read_message({data, size});
    if (!m) return 0;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = qb::mdns::write_message(*m);
    } catch (const std::invalid_argument&) {
        // Accepted input the writer refuses (e.g. an empty label): a real fault.
        std::abort();
    }
    auto again = qb::mdns::read_message(bytes);
    if (!again || !(*again == *m)) std::abort();
    return 0;
}
