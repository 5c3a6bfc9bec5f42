/*
 * Loads and saves configurations through real files in temporary directories and checks the three
 * possible outcomes: no file, a configuration, or an error that names the path. Errors are
 * compared as text, so their wording is part of what is fixed here. The save and corpus tests
 * bring in Python's tomllib as an independent reader, so a mistake shared by the program's own
 * reader and writer does not go unnoticed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/json_form.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
#include "common/json/nlohmann.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

namespace fs = std::filesystem;
using config_test::read_file;
using config_test::write_file;
using std::nullopt;
using test_support::TempDir;

// The result has two layers: ok() tells whether loading failed, and the optional inside tells
// whether there was a file. A missing file is a success holding nothing.
TEST(ConfigLoad, MissingFileIsNoConfiguration) {
    TempDir dir;
    auto loaded = config::load(dir / "absent.toml");
    ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
    EXPECT_FALSE(loaded->has_value());
}

TEST(ConfigLoad, FailuresNameTheFile) {
    TempDir dir;
    const fs::path empty = dir / "empty.toml";
    write_file(empty, "");
    auto parsed = config::load(empty);
    ASSERT_FALSE(parsed.ok());
    // An empty file exists, so it is parsed and fails on its first required field instead of
    // passing for a missing one.
    EXPECT_EQ(parsed.error().one_line(), "parsing " + empty.string() + ": missing field `mode`");

    const fs::path directory = dir / "ra-zizerov.toml";
    fs::create_directory(directory);
    auto unreadable = config::load(directory);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "reading " + directory.string());
    // The chain holds two entries, the context naming the file and the cause beneath it; message()
    // gives only the former.
    EXPECT_EQ(unreadable.error().chain().size(), 2u);

    const fs::path latin1 = dir / "latin1.toml";
    // In UTF-8 the byte e9 opens a three-byte sequence, and the quote after it cannot continue
    // one. The text is refused while reading, before any TOML is parsed.
    write_file(latin1, "mode = \"generate\"\n[authority]\ndisplay_id = \"caf\xe9\"\n");
    auto not_utf8 = config::load(latin1);
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().message(), "reading " + latin1.string());

    // A path through a regular file is no missing file.
    auto through_file = config::load(empty / "config.toml");
    // POSIX reports ENOTDIR here rather than ENOENT, so this must surface as an error and not as
    // an absent configuration.
    ASSERT_FALSE(through_file.ok());
    EXPECT_EQ(through_file.error().message(), "reading " + (empty / "config.toml").string());
}

// What the path names is looked at before it is read: a FIFO nobody writes
// must not hold the start-up, a device must not be read until memory runs
// out, and a file far larger than any configuration is not read at all.
TEST(ConfigLoad, OnlyAModestRegularFileIsRead) {
    TempDir dir;
    const std::string usable = "mode = \"generate\"\n[authority]\n";
    const fs::path at_limit = dir / "at-limit.toml";
    // The 3 bytes taken off are the "# " and the final newline around the filler. With 30 bytes of
    // usable text, 1048543 x characters bring the file to exactly 1048576 bytes, which is still
    // accepted.
    write_file(at_limit, usable + "# " + std::string((1U << 20) - usable.size() - 3, 'x') + "\n");
    ASSERT_EQ(fs::file_size(at_limit), 1U << 20);
    const fs::path over_limit = dir / "over-limit.toml";
    // One more newline makes 1048577 bytes, the smallest size that is refused.
    write_file(over_limit, read_file(at_limit) + "\n");
    const fs::path fifo = dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path to_zero = dir / "zero.toml";
    // The link is followed before the kind is judged, so the message speaks of a character device
    // and not of a link.
    fs::create_symlink("/dev/zero", to_zero);

    auto loaded = config::load(at_limit);
    ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
    EXPECT_TRUE(loaded->has_value());

    const std::pair<fs::path, std::string> refused[] = {
        {over_limit, "larger than 1048576 bytes, the most this program reads of a file"},
        {fifo, "not a regular file but a FIFO"},
        {to_zero, "not a regular file but a character device"},
    };
    for (const auto& [path, cause] : refused) {
        SCOPED_TRACE(path.filename().string());
        // Loading runs on its own thread so that a hang can be noticed; a deferred task would not
        // start until get(). The path is copied by an init capture, because C++17 lambdas cannot
        // capture a structured binding by name.
        auto pending = std::async(std::launch::async, [path = path] { return config::load(path); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Unblock a read that waits for a writer, so that the test ends.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << "loading did not return within 10 s";
        }
        auto result = pending.get();
        // A load that wrongly succeeds becomes "(read)", so it fails the comparison with a
        // readable text instead of asking a success for its error.
        EXPECT_EQ(result.ok() ? "(read)" : result.error().one_line(),
                  "reading " + path.string() + ": " + cause);
    }
}

TEST(ConfigLoad, LegacyOutputKeysAreFoldedAndNotSavedAgain) {
    TempDir dir;
    const fs::path path = dir / "config.toml";
    write_file(path,
               "mode = \"generate\"\n[authority]\n"
               "[midi]\nport = \"Desk\"\nmidi_in = \"House\"\n"
               "[audio]\noutput_device = \"\"\ndifferential_output = true\n");
    auto loaded = config::load(path);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    // Refers into loaded, which must stay alive and unchanged to the end of the test; the later
    // load therefore uses a variable of its own.
    const GatewayConfig& config = **loaded;
    const std::vector<Output> expected = {Output{Output::Mtc{"Desk", nullopt, nullopt}},
                                          Output{Output::Ltc{"", nullopt, true}}};
    EXPECT_EQ(config.outputs, expected);
    EXPECT_EQ(config.midi, (Midi{nullopt, nullopt, nullopt, "House"}));
    EXPECT_EQ(config.audio, (Audio{}));

    ASSERT_TRUE(config::save(path, config).ok());
    const nlohmann::json saved = config_test::parse_with_tomllib(path);
    // Unset optional fields are left out of the saved file: neither entry has a frame rate and the
    // Mtc one has no virtual port.
    EXPECT_EQ(saved["outputs"], nlohmann::json::parse(R"([{"kind":"mtc","port":"Desk"},)"
                                                      R"({"kind":"ltc","device":"","differential":true}])"));
    EXPECT_EQ(saved["midi"], nlohmann::json::parse(R"({"midi_in":"House"})"));
    // The flag is a plain bool and is written even when false. Reading it back adds no output,
    // which is why the reload below equals the saved configuration.
    EXPECT_EQ(saved["audio"], nlohmann::json::parse(R"({"differential_output":false})"));

    auto again = config::load(path);
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ(**again, config);
}

TEST(ConfigLoad, ConfiguredOutputsWinOverLegacyKeys) {
    TempDir dir;
    const fs::path path = dir / "config.toml";
    write_file(path,
               "mode = \"generate\"\n[authority]\n[[outputs]]\nkind = \"ltc\"\n[midi]\nport = \"Desk\"\n"
               "virtual_port = \"V\"\n");
    auto loaded = config::load(path);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    // The entry gives only its kind, so it must equal a default Ltc; the midi keys neither add a
    // second output nor stay behind.
    EXPECT_EQ((*loaded)->outputs, (std::vector<Output>{Output{Output::Ltc{}}}));
    EXPECT_EQ((*loaded)->midi, Midi{});
}

// Hand-written documents read the same in ours as in Python's tomllib: its
// result, read as the JSON form, must give the same configuration.
TEST(ConfigLoad, CorpusReadsTheSameAsTomllib) {
    // Counted because an empty directory would pass without comparing anything; adding a document
    // to the corpus means raising the number below.
    int documents = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(RZ_TEST_DIR) / "config_corpus")) {
        SCOPED_TRACE(entry.path().string());
        ++documents;
        auto ours = config::from_toml(read_file(entry.path()));
        ASSERT_TRUE(ours.ok()) << ours.error().one_line();

        const nlohmann::json theirs = config_test::parse_with_tomllib(entry.path());
        ASSERT_TRUE(theirs.is_object());
        auto via_tomllib = config::from_json(common::json::from_nlohmann(theirs));
        ASSERT_TRUE(via_tomllib.ok()) << via_tomllib.error().one_line();
        EXPECT_EQ(*ours, *via_tomllib) << ours->serialize().dump(1) << "\n"
                                       << via_tomllib->serialize().dump(1);
    }
    EXPECT_EQ(documents, 2);
}

// The example configurations in the repository load as they are and are
// ready to run a session, each in its own mode.
TEST(ConfigLoad, TheExampleConfigurationsAreUsable) {
    const fs::path examples = fs::path(RZ_TEST_DIR) / ".." / ".." / "examples";
    const std::pair<const char*, Mode> cases[] = {{"generate.toml", Mode::Generate},
                                                  {"consume.toml", Mode::Consume}};
    // Keeps a token set in the surrounding environment from influencing the check for problems.
    test_support::ScopedEnv no_env_token("BV_GATEWAY_TOKEN", std::nullopt);
    for (const auto& [file, mode] : cases) {
        SCOPED_TRACE(file);
        auto loaded = config::load(examples / file);
        ASSERT_TRUE(loaded.ok()) << loaded.error().one_line();
        ASSERT_TRUE(loaded->has_value());
        const GatewayConfig& config = **loaded;
        EXPECT_EQ(config.mode, mode);
        // Compared with an empty list rather than tested with empty(), so that a failure prints
        // the problems themselves.
        EXPECT_EQ(config.problems(), std::vector<std::string>{});
        EXPECT_EQ(config.web.port, 9130);
    }
}

}  // namespace
}  // namespace bv_gateway_runtime
