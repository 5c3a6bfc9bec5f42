#pragma once

// libjack keeps one metadata database for every JACK server and client of a
// user, in a folder of /dev/shm: made by whichever JACK process opens first,
// removed by a server that ends cleanly. A JACK program killed in the instant
// libjack makes it leaves it half made, and from then on every JACK process
// of the user waits about 18 s for it as it first opens a client (then goes
// on without it), until a server ends cleanly. While no process maps it, it
// is nobody's: removing it is safe, and the next JACK process makes it
// afresh.
#include <filesystem>

namespace bv_gateway_runtime::midi::port_layer::jack_metadata {

// The folder of this user's database.
std::filesystem::path folder();

// Whether a live process under `proc` maps the database's files (not ones
// already removed from the folder).
bool in_use(const std::filesystem::path& folder, const std::filesystem::path& proc = "/proc");

// Removes the database when no process uses it; true when there was one to
// remove.
bool clear_unused();

}  // namespace bv_gateway_runtime::midi::port_layer::jack_metadata
