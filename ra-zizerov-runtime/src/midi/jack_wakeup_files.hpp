#pragma once

// libjack wakes each client of a server through a small file of the client's
// own in /dev/shm, which every process with a client on that server maps:
// one entry of a process-wide table per client of the server, indexed by the
// number the server gave the client. The server removes a client's file when
// the client leaves, and each process unmaps it once told of the leaving; a
// removed file that stays mapped is an entry nobody will ever signal. What
// this process maps of them is read from its maps (/proc/self/maps).
#include <string>
#include <string_view>
#include <vector>

namespace bv_gateway_runtime::midi::port_layer::jack_wakeup_files {

struct Mapping {
    std::string line;      // its line of the maps
    std::string file;      // the file's path
    bool removed = false;  // the server removed the file: its client left
};

// Whether `mapping` is still among `mappings`: the same addresses, device
// and inode (its line gains " (deleted)" once the file is removed, and a
// file made anew under the same name is another file).
bool holds(const std::vector<Mapping>& mappings, const Mapping& mapping);

// The path of the wake-up file of the client JACK named `client` on `server`,
// as libjack names it for this process.
std::string file_of(std::string_view server, std::string_view client);

// The mappings of wake-up files of `server`'s clients in `maps`, the text of
// a maps file.
std::vector<Mapping> mapped(std::string_view maps, std::string_view server);

// The same for this process.
std::vector<Mapping> mapped(std::string_view server);

}  // namespace bv_gateway_runtime::midi::port_layer::jack_wakeup_files
