// When libjack's metadata database counts as left half made, and when as
// used by a live process: by what is in its folder and by the files
// processes map.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "midi/jack_metadata.hpp"

namespace {

namespace jack_metadata = bv_gateway_runtime::midi::port_layer::jack_metadata;
using namespace std::chrono_literals;

TEST(JackMetadata, IsHalfMadeWithoutItsDatabaseFileOnceNothingChangedForAWhile) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::chrono::seconds age;
        bool half_made;
    };
    const Case cases[] = {
        {"the first region file, empty, as a kill leaves it", {"__db.001"}, 60s, true},
        {"every region file but no database file", {"__db.001", "__db.002", "__db.003"}, 60s, true},
        {"an empty folder", {}, 60s, true},
        {"a whole database", {"__db.001", "__db.002", "__db.003", "metadata.db"}, 60s, false},
        {"one being made now", {"__db.001"}, 0s, false},
        {"one half as old as settled", {"__db.001"}, jack_metadata::kSettled / 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const auto folder = dir.path() / "jack_db-0";
        std::filesystem::create_directory(folder);
        const auto when = std::filesystem::file_time_type::clock::now() - c.age;
        for (const auto& name : c.files) {
            std::ofstream(folder / name) << "x";
            std::filesystem::last_write_time(folder / name, when);
        }
        std::filesystem::last_write_time(folder, when);
        EXPECT_EQ(jack_metadata::half_made(folder), c.half_made);
    }
    // An old file in a folder that changed just now (a file made or removed
    // there): it is being made now.
    {
        test_support::TempDir dir;
        const auto folder = dir.path() / "jack_db-0";
        std::filesystem::create_directory(folder);
        std::ofstream(folder / "__db.001") << "x";
        std::filesystem::last_write_time(folder / "__db.001",
                                         std::filesystem::file_time_type::clock::now() - 60s);
        EXPECT_FALSE(jack_metadata::half_made(folder));
    }
    test_support::TempDir dir;
    EXPECT_FALSE(jack_metadata::half_made(dir.path() / "missing"));
}

TEST(JackMetadata, IsInUseWhileAProcessMapsOneOfItsFiles) {
    // In /dev/shm, as the database is: there the maps give the same device
    // as the file system does (an overlay's /tmp may not).
    std::string pattern = "/dev/shm/rz-jack-metadata-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path shm_dir = pattern;
    struct Removed {
        std::filesystem::path path;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removed{shm_dir};
    test_support::TempDir dir;
    const auto folder = shm_dir / "jack_db-0";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "__db.001") << std::string(4096, 'x');
    EXPECT_FALSE(jack_metadata::in_use(folder));

    const int fd = ::open((folder / "__db.001").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* region = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(region, MAP_FAILED);
    EXPECT_TRUE(jack_metadata::in_use(folder));
    // Another file of the same name is not the one mapped.
    std::filesystem::remove(folder / "__db.001");
    std::ofstream(folder / "__db.001") << "x";
    EXPECT_FALSE(jack_metadata::in_use(folder));
    ::munmap(region, 4096);
    EXPECT_FALSE(jack_metadata::in_use(folder));

    // What cannot be told counts as in use.
    EXPECT_TRUE(jack_metadata::in_use(folder, dir.path() / "no-proc"));
    EXPECT_FALSE(jack_metadata::in_use(dir.path() / "missing"));
}

}  // namespace
