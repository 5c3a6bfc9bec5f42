#pragma once

// libjack keeps one metadata database for every JACK server and client of a
// user, in a folder of /dev/shm: made by whichever JACK process opens first
// (the folder, libdb's region files, then "metadata.db"), removed by a
// server that ends cleanly. A JACK process killed in the instant libjack
// makes it leaves it half made, and from then on every JACK process of the
// user waits about 18 s for it as it first opens a client (then goes on
// without it), until a server ends cleanly. One that is half made, has not
// changed for a while (so nobody is making it now) and that no process maps
// is nobody's: removing it is safe, and the next JACK process makes it
// afresh.
#include <chrono>
#include <filesystem>

namespace bv_gateway_runtime::midi::port_layer::jack_metadata {

// How long a database without "metadata.db" must have stood unchanged to
// count as left half made rather than being made now (which takes
// milliseconds).
inline constexpr std::chrono::seconds kSettled{5};

// The folder of this user's database.
std::filesystem::path folder();

// Whether `folder` holds a database left half made: no "metadata.db", and
// nothing in it changed for kSettled.
bool half_made(const std::filesystem::path& folder);

// Whether a live process of this user under `proc` whose maps can be read
// maps one of the files in `folder` (known by device and inode); also when
// `folder` or `proc` cannot be read.
bool in_use(const std::filesystem::path& folder, const std::filesystem::path& proc = "/proc");

// Removes this user's database when it is half made and no process uses it;
// true when it removed one.
bool clear_half_made();

}  // namespace bv_gateway_runtime::midi::port_layer::jack_metadata
