#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/generation.hpp"
#include "bv_gateway_runtime/config/paths.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
#include "bv_gateway_runtime/config_plane/config_plane.hpp"
#include "clock/bvtime/freq_seed.hpp"
#include "common_test_support/log_capture.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

namespace fs = std::filesystem;
using config_test::read_file;
using config_test::write_file;
using test_support::TempDir;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

GatewayConfig sample(const std::string& display_id) {
    GatewayConfig config;
    config.authority.url = "wss://authority.example/ws";
    config.authority.display_id = display_id;
    config.authority.token = "secret-" + display_id;
    config.outputs = {Output{Output::Mtc{"Desk", std::nullopt, "25"}}};
    return config;
}

std::string toml_of(const GatewayConfig& config) {
    auto text = config::to_toml(config);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
}

TEST(ConfigSave, CreatesMissingDirectoriesAndWritesOwnerOnly) {
    TempDir dir;
    const fs::path path = dir / "a/b/config.toml";
    const GatewayConfig config = sample("d1");

    ASSERT_TRUE(config::save(path, config).ok());
    EXPECT_EQ(read_file(path), toml_of(config));
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_FALSE(fs::exists(dir / "a/b/config.toml.tmp"));
}

TEST(ConfigSave, ReplacedFileAndLeftoverTemporaryDoNotKeepTheirModes) {
    TempDir dir;
    const fs::path path = dir / "bridge.conf";
    write_file(path, "old");
    ::chmod(path.c_str(), 0644);
    // A temporary file left by an interrupted save, readable by everybody.
    write_file(dir / "bridge.toml.tmp", "stale stale stale stale stale stale stale stale stale stale stale");
    ::chmod((dir / "bridge.toml.tmp").c_str(), 0644);

    const GatewayConfig config = sample("d2");
    ASSERT_TRUE(config::save(path, config).ok());
    EXPECT_EQ(read_file(path), toml_of(config));
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_FALSE(fs::exists(dir / "bridge.toml.tmp"));
}

TEST(ConfigSave, RelativePathInTheWorkingDirectory) {
    TempDir dir;
    config_test::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(config::save("plain.toml", sample("d3")).ok());
    EXPECT_EQ(read_file(dir / "plain.toml"), toml_of(sample("d3")));
}

TEST(ConfigSave, FailuresNameTheirStepAndKeepTheOldFile) {
    TempDir dir;
    write_file(dir / "file", "x");

    auto no_dir = config::save(dir / "file/sub/config.toml", sample("d"));
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().message(), "creating " + (dir / "file/sub").string());

    const fs::path path = dir / "config.toml";
    write_file(path, "keep me");
    GatewayConfig too_big = sample("d");
    too_big.authority.heartbeat_s = 9223372036854775808u;
    auto unserializable = config::save(path, too_big);
    ASSERT_FALSE(unserializable.ok());
    EXPECT_EQ(unserializable.error().one_line(), "serializing config: out-of-range value for u64 type");
    EXPECT_EQ(read_file(path), "keep me");
    EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));

    fs::create_directory(dir / "config.toml.tmp");
    auto unwritable = config::save(path, sample("d"));
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error().message(), "writing " + (dir / "config.toml.tmp").string());
    EXPECT_EQ(read_file(path), "keep me");
    fs::remove(dir / "config.toml.tmp");

    // Renaming a file over a non-empty directory fails.
    fs::create_directories(dir / "taken.toml/inside");
    auto unrenamable = config::save(dir / "taken.toml", sample("d"));
    ASSERT_FALSE(unrenamable.ok());
    EXPECT_EQ(unrenamable.error().message(), "renaming into " + (dir / "taken.toml").string());
    EXPECT_EQ(unrenamable.error().error().chain().size(), 2u);
    // The temporary holds the token: a failed save does not leave it behind.
    EXPECT_FALSE(fs::exists(dir / "taken.toml.tmp"));
}

// What is saved is what the next start reads: a configuration whose file
// would be larger than the reader takes is refused before anything is
// written, and the file on disk stays. What counts is the file's size, not
// the size of the texts in the configuration: escapes make it larger.
TEST(ConfigSave, AConfigurationTheNextStartCouldNotReadIsRefusedBeforeWriting) {
    constexpr std::size_t kLimit = std::size_t{1} << 20;  // what the reader takes, as the README says
    const auto with_display_id = [](const std::string& display_id) {
        GatewayConfig config = sample("d");
        config.authority.display_id = display_id;
        return config;
    };
    const std::size_t overhead = toml_of(with_display_id("")).size();
    struct Case {
        const char* name;
        std::string display_id;
        bool saved;
    };
    const Case cases[] = {
        {"a file of exactly the limit", std::string(kLimit - overhead, 'x'), true},
        {"one byte more", std::string(kLimit - overhead + 1, 'x'), false},
        {"small texts written as escapes", std::string(kLimit / 5, '\x01'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "config.toml";
        ASSERT_TRUE(config::save(path, sample("before")).ok());
        const std::string before = read_file(path);

        auto saved = config::save(path, with_display_id(c.display_id));
        if (c.saved) {
            ASSERT_TRUE(saved.ok()) << saved.error().one_line();
            EXPECT_EQ(fs::file_size(path), kLimit);
            auto loaded = config::load(path);
            ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
            ASSERT_TRUE(loaded->has_value());
            EXPECT_EQ((*loaded)->authority.display_id, c.display_id);
            EXPECT_EQ(config_test::parse_with_tomllib(path)["authority"]["display_id"], c.display_id);
            continue;
        }
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().kind(), config::SaveError::Kind::TooLarge);
        const std::size_t would_be = toml_of(with_display_id(c.display_id)).size();
        EXPECT_EQ(saved.error().one_line(), "config too large: its file would be " +
                                                std::to_string(would_be) +
                                                " bytes, more than the 1048576 bytes the bridge reads of it");
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST(ConfigSave, ConcurrentSavesNeverLeaveAMixedFile) {
    TempDir dir;
    const fs::path path = dir / "config.toml";
    constexpr int kThreads = 6;
    constexpr int kSavesPerThread = 40;

    std::vector<GatewayConfig> configs;
    std::set<std::string> whole_texts;
    for (int i = 0; i < kThreads; ++i) {
        // Different lengths, so that an interleaved or truncated write shows.
        configs.push_back(sample(std::string(static_cast<size_t>(1 + i * 300), static_cast<char>('a' + i))));
        whole_texts.insert(toml_of(configs.back()));
    }

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            if (!fs::exists(path)) continue;
            if (whole_texts.count(read_file(path)) == 0) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i) {
        writers.emplace_back([&, i] {
            for (int n = 0; n < kSavesPerThread; ++n) {
                if (!config::save(path, configs[static_cast<size_t>(i)]).ok()) ++failures;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(whole_texts.count(read_file(path)), 1u);
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));
}

// Two bridges may be started on one configuration file (--allow-multiple).
// Their saves must not trip over each other: every save succeeds and the
// file always holds one whole configuration. Each process saves its own
// configuration in a loop; a reader checks every state of the file.
TEST(ConfigSave, TwoProcessesSavingOneFileNeverFailOrMix) {
    TempDir dir;
    const fs::path path = dir / "config.toml";
    constexpr int kSaves = 300;
    const GatewayConfig mine = sample(std::string(700, 'm'));
    const GatewayConfig theirs = sample("t");
    const std::set<std::string> whole_texts = {toml_of(mine), toml_of(theirs)};

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        char failures = 0;
        for (int n = 0; n < kSaves; ++n) {
            if (!config::save(path, theirs).ok() && failures < 100) ++failures;
        }
        (void)!::write(report[1], &failures, 1);
        ::_exit(0);
    }
    ::close(report[1]);

    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            if (!fs::exists(path)) continue;
            if (whole_texts.count(read_file(path)) == 0) ++bad_reads;
        }
    });
    int failures = 0;
    for (int n = 0; n < kSaves; ++n) {
        if (!config::save(path, mine).ok()) ++failures;
    }

    pollfd ready{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the other process did not finish its saves";
    char child_failures = -1;
    EXPECT_EQ(::read(report[0], &child_failures, 1), 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(child_failures, 0);
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(whole_texts.count(read_file(path)), 1u);
    EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));
}

// A save into a folder that another process is saving into waits for its
// turn; it goes on once that process is done.
TEST(ConfigSave, ASaveWaitsWhileAnotherProcessSavesIntoTheFolder) {
    TempDir dir;
    const fs::path path = dir / "config.toml";
    write_file(path, "old");
    // What another process holds while it saves (a lock of this process's
    // own on the folder takes the same turn).
    const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    auto saving = std::async(std::launch::async, [&] { return config::save(path, sample("d")); });
    EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));

    ::close(other);
    ASSERT_EQ(saving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(saving.get().ok());
    EXPECT_EQ(read_file(path), toml_of(sample("d")));
}

// A file name as long as the file system allows (255 bytes) is saved: the
// temporary name is shortened to fit, and nothing is left beside the file.
TEST(ConfigSave, TheLongestFileNameIsSaved) {
    TempDir dir;
    const fs::path path = dir / (std::string(250, 'a') + ".toml");
    ASSERT_EQ(path.filename().string().size(), 255u);
    ASSERT_TRUE(config::save(path, sample("d1")).ok());
    ASSERT_TRUE(config::save(path, sample("d2")).ok());
    auto loaded = config::load(path);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->authority.display_id, "d2");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ConfigGeneration, RaisesTheStoredCounter) {
    struct Case {
        const char* stored;  // nullptr: no file
        std::uint64_t expected;
    };
    const Case cases[] = {
        {nullptr, 1},
        {"41\n", 42},
        {" \t41\u00a0", 42},
        {"+7", 8},
        {"007", 8},
        {"-3", 1},
        {"-0", 1},
        {"", 1},
        {"+", 1},
        {"x1", 1},
        {"1x", 1},
        {"4 1", 1},
        {"0x10", 1},
        {"\xff", 1},
        {"18446744073709551616", 1},
        {"18446744073709551614", 18446744073709551615u},
        {"18446744073709551615", 18446744073709551615u},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "config.toml";
        if (c.stored != nullptr) write_file(dir / "config.generation", c.stored);
        EXPECT_EQ(config::next_connector_generation(path), c.expected) << (c.stored ? c.stored : "(no file)");
        EXPECT_EQ(read_file(dir / "config.generation"), std::to_string(c.expected));
    }
}

TEST(ConfigGeneration, GrowsOnEveryCallAndSurvivesAnUnwritableFile) {
    TempDir dir;
    const fs::path path = dir / "bridge";
    EXPECT_EQ(config::next_connector_generation(path), 1u);
    EXPECT_EQ(config::next_connector_generation(path), 2u);
    EXPECT_EQ(read_file(dir / "bridge.generation"), "2");

    // The counter's name is taken by a directory: nothing is read or written.
    const fs::path blocked = dir / "blocked.toml";
    fs::create_directory(dir / "blocked.generation");
    EXPECT_EQ(config::next_connector_generation(blocked), 1u);
    EXPECT_EQ(config::next_connector_generation(blocked), 1u);
}

// The counter is replaced through a temporary file, never truncated and
// rewritten in place: a process killed half-way must not leave it empty and
// restart the count below one a session already used.
TEST(ConfigGeneration, ReplacesTheCounterFileInsteadOfRewritingIt) {
    TempDir dir;
    const fs::path path = dir / "config.toml";
    write_file(dir / "config.generation", "41");
    // A second name for the old file: a rewrite in place would change it too.
    fs::create_hard_link(dir / "config.generation", dir / "old-counter");

    EXPECT_EQ(config::next_connector_generation(path), 42u);
    EXPECT_EQ(read_file(dir / "config.generation"), "42");
    EXPECT_EQ(read_file(dir / "old-counter"), "41");
    EXPECT_FALSE(fs::exists(dir / "config.generation.tmp"));

    // A run killed after writing its temporary file but before the rename.
    write_file(dir / "config.generation.tmp", "");
    EXPECT_EQ(config::next_connector_generation(path), 43u);
    EXPECT_EQ(read_file(dir / "config.generation"), "43");

    // The temporary name is taken: the write fails and the stored count stays.
    fs::create_directory(dir / "config.generation.tmp");
    EXPECT_EQ(config::next_connector_generation(path), 44u);
    EXPECT_EQ(read_file(dir / "config.generation"), "43");
}

// Whether `text` is whole UTF-8 (no sequence cut short).
bool whole_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// The files kept beside a configuration are named after it. For a name as
// long as the folder allows, the counter, the cache and the seed are still
// written and read back: their names are cut short before the ending (never
// inside a UTF-8 character), as little as fits. Ordinary names are kept.
TEST(FilesBesideTheConfiguration, LongConfigurationNamesStillGetTheirFiles) {
    TempDir probe;
    const auto told = ::pathconf(probe.path().c_str(), _PC_NAME_MAX);
    const std::size_t name_max = told > 0 ? static_cast<std::size_t>(told) : 255;
    const auto ascii = [](std::size_t length) { return std::string(length, 'a'); };
    const auto repeated = [](std::string_view character, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i)
            text += character;
        return text;
    };
    // Stems of "<stem>.toml". The counter's ending (".generation") is the
    // longest but one, the cache's (".client-config.json") the longest.
    const std::vector<std::pair<std::string, std::string>> stems = {
        {"ordinary", "config"},
        {"cache just fits", ascii(name_max - 19)},
        {"cache one byte over", ascii(name_max - 18)},
        {"counter just fits", ascii(name_max - 11)},
        {"counter one byte over", ascii(name_max - 10)},
        {"the longest", ascii(name_max - 5)},
        {"two-byte characters", repeated("\u00e9", (name_max - 5) / 2)},
        {"three-byte characters after one byte", "a" + repeated("\u65e5", (name_max - 6) / 3)},
        {"four-byte characters", repeated("\U0001F600", (name_max - 5) / 4)},
    };
    for (const auto& [name, stem] : stems) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path config_path = dir / (stem + ".toml");
        ASSERT_LE(config_path.filename().string().size(), name_max);
        ASSERT_TRUE(config::save(config_path, sample("d")).ok());
        test_support::LogCapture log;

        EXPECT_EQ(config::next_connector_generation(config_path), 1u);
        EXPECT_EQ(config::next_connector_generation(config_path), 2u);
        const fs::path cache = config::client_config_cache_path(config_path);
        const ConfigPlane plane{std::nullopt, cache};
        plane.write_cache(R"({"ttl_s":600})");
        EXPECT_EQ(plane.read_cache(), std::optional<std::string>(R"({"ttl_s":600})"));
        const fs::path seed = config::freq_seed_path(config_path);
        clock::bvtime::store_freq_seed(seed, {1.5, 0.5, 1765000000000});
        EXPECT_TRUE(clock::bvtime::load_freq_seed(seed, 1765000000000).has_value());
        EXPECT_EQ(log.all_text(), "");

        const std::pair<fs::path, std::string> side_files[] = {
            {config::with_extension(config_path, "generation"), "generation"},
            {cache, "client-config.json"},
            {seed, "freq-seed.json"},
        };
        for (const auto& [file, ending] : side_files) {
            SCOPED_TRACE(ending);
            const std::string written = file.filename().string();
            EXPECT_EQ(file.parent_path(), dir.path());
            std::error_code unreadable;
            EXPECT_TRUE(fs::is_regular_file(file, unreadable)) << unreadable.message();
            EXPECT_LE(written.size(), name_max);
            EXPECT_TRUE(whole_utf8(written)) << written;
            ASSERT_TRUE(written.ends_with("." + ending)) << written;
            const std::string kept = written.substr(0, written.size() - ending.size() - 1);
            EXPECT_TRUE(stem.starts_with(kept)) << written;
            if (kept.size() < stem.size()) {
                // Cut no further than fits: the next character would not.
                const auto lead = static_cast<unsigned char>(stem[kept.size()]);
                const std::size_t next = lead < 0x80          ? 1
                                         : (lead >> 5) == 0x6 ? 2
                                         : (lead >> 4) == 0xE ? 3
                                                              : 4;
                EXPECT_GT(written.size() + next, name_max) << written;
            }
            if (name == "ordinary") {
                EXPECT_EQ(written, "config." + ending);
            }
        }
        // The configuration, its three files, nothing left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
    }
}

// A configuration whose own ending is one of its side files' keeps its
// settings: the side file gets a name of its own.
TEST(FilesBesideTheConfiguration, NeverTakeTheConfigurationsOwnName) {
    for (const char* ending : {"generation", "client-config.json", "freq-seed.json"}) {
        SCOPED_TRACE(ending);
        TempDir dir;
        const fs::path config_path = dir / (std::string("x.") + ending);
        ASSERT_TRUE(config::save(config_path, sample("d")).ok());
        const std::string saved = read_file(config_path);
        (void)config::next_connector_generation(config_path);
        ConfigPlane{std::nullopt, config::client_config_cache_path(config_path)}.write_cache(R"({"ttl_s":600})");
        clock::bvtime::store_freq_seed(config::freq_seed_path(config_path), {1.5, 0.5, 1765000000000});
        EXPECT_EQ(read_file(config_path), saved);
    }
}

// A counter that cannot be written costs the next session its higher
// number: that is said once, not at every session start, and again only
// after a write has succeeded in between.
TEST(ConfigGeneration, AFailedWriteIsLoggedOnceAndAgainAfterASuccess) {
    TempDir dir;
    const fs::path path = dir / "bridge.toml";
    EXPECT_EQ(config::next_connector_generation(path), 1u);  // a success first, whatever came before
    test_support::LogCapture log;
    fs::remove(dir / "bridge.generation");
    fs::create_directory(dir / "bridge.generation");
    EXPECT_EQ(config::next_connector_generation(path), 1u);
    EXPECT_EQ(config::next_connector_generation(path), 1u);
    const std::string counter = (dir / "bridge.generation").string();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.all_text();
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].target, "bv_gateway_runtime::config");
    EXPECT_TRUE(
        lines[0].text.starts_with("connector generation not saved to " + counter + ": renaming into "))
        << lines[0].text;

    fs::remove(dir / "bridge.generation");
    EXPECT_EQ(config::next_connector_generation(path), 1u);
    fs::remove(dir / "bridge.generation");
    fs::create_directory(dir / "bridge.generation");
    EXPECT_EQ(config::next_connector_generation(path), 1u);
    EXPECT_EQ(log.lines().size(), 2u) << log.all_text();
}

// Every file kept beside the configuration is written under a temporary name
// and renamed into place. Whatever sits at the temporary name (a link planted
// there, to a file or to nowhere, or a file left by an earlier failed save) is
// never written through: the save makes its own file there.
TEST(FilesBesideTheConfiguration, ASaveNeverWritesThroughWhatItFindsAtItsTemporaryName) {
    struct Writer {
        const char* name;
        const char* file;
        std::function<void(const fs::path& dir)> save;
    };
    const std::vector<Writer> writers = {
        {"configuration", "config.toml",
         [](const fs::path& dir) { EXPECT_TRUE(config::save(dir / "config.toml", sample("d1")).ok()); }},
        {"generation counter", "config.generation",
         [](const fs::path& dir) { EXPECT_EQ(config::next_connector_generation(dir / "config.toml"), 1u); }},
        {"frequency seed", "config.freq-seed.json",
         [](const fs::path& dir) {
             clock::bvtime::store_freq_seed(dir / "config.freq-seed.json", {1.5, 0.5, 1765000000000});
         }},
        {"client-configuration cache", "config.cache.json",
         [](const fs::path& dir) {
             ConfigPlane{std::nullopt, dir / "config.cache.json"}.write_cache("{}");
         }},
    };
    enum class Planted { LinkToAFile, DanglingLink, StaleFile };
    const std::pair<Planted, const char*> planted_kinds[] = {
        {Planted::LinkToAFile, "a link to a file"},
        {Planted::DanglingLink, "a dangling link"},
        {Planted::StaleFile, "a file left by a failed save"},
    };
    for (const Writer& writer : writers) {
        for (const auto& [planted, planted_name] : planted_kinds) {
            SCOPED_TRACE(std::string(writer.name) + ", " + planted_name);
            TempDir dir;
            const fs::path file = dir / writer.file;
            const fs::path temporary = dir / (std::string(writer.file) + ".tmp");
            const fs::path target = dir / "elsewhere";
            if (planted == Planted::LinkToAFile) {
                write_file(target, "not yours");
                ::chmod(target.c_str(), 0644);
            }
            if (planted == Planted::StaleFile) {
                write_file(temporary, "stale");
                ::chmod(temporary.c_str(), 0644);
            } else {
                fs::create_symlink(target, temporary);
            }

            writer.save(dir.path());

            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_EQ(mode_of(file), 0600);
            EXPECT_NE(read_file(file), "");
            EXPECT_NE(read_file(file), "stale");
            EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
            if (planted == Planted::LinkToAFile) {
                EXPECT_EQ(read_file(target), "not yours");
                EXPECT_EQ(mode_of(target), 0644);
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            }
        }
    }
}

}  // namespace
}  // namespace bv_gateway_runtime
