/*
 * Finds and deletes a metadata database folder that was abandoned while being made. The deletion
 * runs only after two checks pass in turn: the file times show no recent change and no finished
 * database, then a scan of process maps finds none of the folder's files mapped. Files are matched
 * by device and inode, not by path. Nearly every read error counts against deletion, so a doubtful
 * folder stays.
 */
#include "jack_metadata.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bv_gateway_runtime::midi::port_layer::jack_metadata {
namespace {

constexpr std::string_view kDatabaseFile = "metadata.db";

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

// The file a line of a maps file maps: "<addresses> <perms> <offset>
// <major>:<minor> <inode> <path>", the device in hexadecimal.
std::optional<FileId> mapped_file(std::string_view line) {
    // Views into the caller's line, valid only while that string lives. For "7f00-7f10 rw-s
    // 00000000 00:1a 4711 /x", fields[3] is "00:1a" and fields[4] is "4711", giving major 0, minor
    // 26 and inode 4711; the path is never looked at.
    std::string_view fields[5];
    for (auto& field : fields) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        line.remove_prefix(start);
        const auto end = std::min(line.find(' '), line.size());
        field = line.substr(0, end);
        line.remove_prefix(end);
    }
    const auto colon = fields[3].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    ino_t inode = 0;
    const auto parse = [](std::string_view text, auto& value, int base) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        return error == std::errc() && end == text.data() + text.size();
    };
    // Inode 0 marks a mapping with no file behind it, such as heap or stack.
    if (!parse(fields[3].substr(0, colon), major_number, 16) ||
        !parse(fields[3].substr(colon + 1), minor_number, 16) || !parse(fields[4], inode, 10) || inode == 0)
        return std::nullopt;
    return FileId{makedev(major_number, minor_number), inode};
}

}  // namespace

std::filesystem::path folder() {
    // libjack names it after the effective user.
    return std::filesystem::path("/dev/shm") / ("jack_db-" + std::to_string(::geteuid()));
}

bool half_made(const std::filesystem::path& folder) {
    std::error_code error;
    // Starting from the folder's own time also counts entries added or removed, and lets an empty
    // folder qualify.
    auto newest = std::filesystem::last_write_time(folder, error);
    if (error) return false;
    std::filesystem::directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (entry->path().filename() == kDatabaseFile) return false;
        std::error_code unread;
        const auto written = std::filesystem::last_write_time(entry->path(), unread);
        if (unread) return false;  // changing now
        newest = std::max(newest, written);
    }
    if (error) return false;
    // With the newest change 3 s ago this is false, at 5 s true; a time in the future gives a
    // negative age and so also false.
    return std::filesystem::file_time_type::clock::now() - newest >= kSettled;
}

bool in_use(const std::filesystem::path& folder, const std::filesystem::path& proc) {
    std::vector<FileId> files;
    std::error_code error;
    std::filesystem::directory_iterator entry(folder, error);
    // A missing folder has nothing to map, unlike one that exists but cannot be read, which counts
    // as in use below.
    if (error == std::errc::no_such_file_or_directory) return false;
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        if (const auto id = id_of(entry->path())) files.push_back(*id);
    if (error) return true;
    if (files.empty()) return false;

    std::filesystem::directory_iterator process(proc, error);
    if (error) return true;
    for (; !error && process != std::filesystem::directory_iterator(); process.increment(error)) {
        const auto pid = process->path().filename().string();
        // Skips entries that are not processes, such as "self" or "meminfo". The calling process
        // is listed under its own number, so its mappings count too.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Another user's process has a database of its own, and its maps are
        // not read (reading them takes that process's lock of its memory
        // map). One of ours whose maps cannot be read is passed over: it
        // cannot be told apart from one that ended.
        struct stat owner {};
        if (::stat(process->path().c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
        std::ifstream maps(process->path() / "maps");
        for (std::string line; std::getline(maps, line);) {
            const auto mapped = mapped_file(line);
            if (mapped && std::find(files.begin(), files.end(), *mapped) != files.end()) return true;
        }
    }
    // A listing of processes cut short by an error proves nothing, so it counts as in use.
    return static_cast<bool>(error);
}

bool clear_half_made() {
    const auto database = folder();
    if (!half_made(database) || in_use(database)) return false;
    std::error_code error;
    // The count includes the folder itself; 0 means it was already gone. A removal that fails
    // partway reports false even if some files were deleted.
    const auto removed = std::filesystem::remove_all(database, error);
    return !error && removed > 0;
}

}  // namespace bv_gateway_runtime::midi::port_layer::jack_metadata
