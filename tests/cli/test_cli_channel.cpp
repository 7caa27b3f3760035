// dbutil keygen, publish and update, run as a publisher and a box would
// run them, against a channel folder served as a folder, as file:// and by
// nginx on localhost, with an attacker's changes to it.
#include "cli_harness.h"
#include "test_support.h"

#include "dbutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using cli_testing::BackgroundTool;
using cli_testing::contains;
using cli_testing::run_program;
using cli_testing::run_tool;
using testing_support::Database;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;

namespace {

constexpr int kUpdated = 0;
constexpr int kRefused = 1;
constexpr int kCurrent = 3;
constexpr int kTryLater = 75;

// Catalogue number version: songs come and go, titles and singers change.
void write_catalogue(const std::string &path, int version) {
    ASSERT_EQ(run_tool({"init", path}).status, 0);
    Database db(path);
    db.exec("begin");
    for (int sid = 1 + 3 * version; sid <= 150 + 12 * version; ++sid) {
        const std::string singer = "Singer " + std::to_string(sid % 17 + (sid % 5 == version % 5 ? 100 : 0));
        const std::string title =
            "Song " + std::to_string(sid) + (sid % 4 == version % 4 ? " (v" + std::to_string(version) + ")" : "");
        db.exec("insert into song_tb(SID, N, A, YN) values(" + std::to_string(sid) + ", '" + title + "', '" + singer +
                "', '" + std::to_string(1990 + sid % 30) + "')");
        db.exec("insert or replace into singer_tb(A, S) values('" + singer + "', " + std::to_string(sid % 9) + ")");
    }
    db.exec("commit");
}

std::string fingerprint(const std::string &path) {
    Database db(path);
    dbutil_fingerprint result = DBUTIL_FINGERPRINT_INIT;
    if (dbutil_catalogue_fingerprint(db.get(), &result) != SQLITE_OK) return "";
    return result.fingerprint;
}

void copy_folder(const std::string &from, const std::string &to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

// Changes the byte at offset (from the end when negative).
void flip_byte(const std::string &path, long offset) {
    std::string bytes = read_file(path);
    const std::size_t at =
        offset >= 0 ? static_cast<std::size_t>(offset) : bytes.size() - static_cast<std::size_t>(-offset);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    write_file(path, bytes);
}

// A signed index made with the library, as an attacker holding a key (or
// replaying an old one) could: one snapshot file of the folder.
void write_crafted_index(const std::string &folder, const std::string &secret_key, const std::string &channel,
                         long long version, const std::string &target, long long expires) {
    const std::string secret = read_file(secret_key);
    const dbutil_channel_file files[] = {{"catalogue-3.snapshot", nullptr}};
    dbutil_channel_release release = DBUTIL_CHANNEL_RELEASE_INIT;
    release.channel = channel.c_str();
    release.version = version;
    release.fingerprint = target.c_str();
    release.published = expires - 86400;
    release.expires = expires;
    release.folder = folder.c_str();
    release.files = files;
    release.file_count = 1;
    std::string index(DBUTIL_CHANNEL_INDEX_MAX_SIZE + 1, '\0');
    char message[DBUTIL_CHANNEL_MESSAGE_SIZE];
    const long long length = dbutil_channel_write_index(&release, secret.c_str(), index.data(), index.size(), message);
    ASSERT_GT(length, 0) << message;
    index.resize(static_cast<std::size_t>(length));
    write_file(folder + "/" DBUTIL_CHANNEL_INDEX_NAME, index);
}

// A free TCP port on localhost (free when asked; nginx takes it next).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A server that takes connections and never answers: it listens and
// never accepts, so the connection is made and nothing ever comes back.
class SilentServer {
public:
    SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// A server on localhost that answers every request with one HTTP status
// and no body, on a thread of its own, until the end of the scope.
class StatusServer {
public:
    explicit StatusServer(int status) : fd_(socket(AF_INET, SOCK_STREAM, 0)), status_(status) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StatusServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/chan"; }

private:
    void serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0) continue;
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            char request[4096];
            std::string seen;
            while (seen.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(client, request, sizeof request);
                if (n <= 0) break;
                seen.append(request, static_cast<std::size_t>(n));
            }
            const std::string answer =
                "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(client, answer.data(), answer.size());
            close(client);
        }
    }
    int fd_;
    int status_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// nginx serving root on localhost, stopped at the end of the scope.
class Nginx {
public:
    Nginx(const std::string &work, const std::string &root, const std::string &rate = "0", int silent_port = 0)
        : work_(work), port_(free_port()) {
        std::vector<std::string> args = {script(), "start", work, root, std::to_string(port_), rate};
        if (silent_port) args.push_back(std::to_string(silent_port));
        started_ = run_program("/bin/bash", args).status == 0;
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;
    bool started() const { return started_; }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    void stop() {
        if (started_) run_program("/bin/bash", {script(), "stop", work_});
        started_ = false;
    }
    static bool available() { return run_program("/bin/sh", {"-c", "command -v nginx"}).status == 0; }

private:
    static std::string script() { return DBUTIL_SOURCE_DIR "/scripts/channel-server.sh"; }
    std::string work_;
    int port_;
    bool started_ = false;
};

// The publisher's three versions, the channel at each, and boxes that
// accepted version 1 and version 3, made once for the suite.
class ChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto run = [](const std::vector<std::string> &args) {
            const auto result = run_tool(args);
            ASSERT_EQ(result.status, 0) << result.err;
        };
        run({"keygen", "-o", file("key")});
        run({"keygen", "-o", file("other-key")});
        for (int version = 1; version <= 3; ++version) {
            const std::string catalogue = file("v" + std::to_string(version) + ".db");
            write_catalogue(catalogue, version);
            // Two versions kept: version 3 has updates from 1 and 2.
            run({"publish", file("chan"), catalogue, "--key", file("key"), "--channel", "pop", "--keep", "2"});
            copy_folder(file("chan"), file("chan-v" + std::to_string(version)));
            if (version == 1) {
                ASSERT_EQ(run_tool({"init", file("box-v1.db")}).status, 0);
                run({"update", file("box-v1.db"), file("chan"), "--key", file("key.pub")});
            }
        }
        fs::copy_file(file("box-v1.db"), file("box-v3.db"));
        run({"update", file("box-v3.db"), file("chan"), "--key", file("key.pub")});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string &name) { return dir_->file(name); }
    static std::string public_key() { return file("key.pub"); }

    static TempDir *dir_;
};

TempDir *ChannelTest::dir_ = nullptr;

TEST_F(ChannelTest, BoxesFollowTheChannel) {
    EXPECT_EQ(fingerprint(file("box-v1.db")), fingerprint(file("v1.db")));
    EXPECT_EQ(fingerprint(file("box-v3.db")), fingerprint(file("v3.db")));
    ASSERT_FALSE(fingerprint(file("v3.db")).empty());
    EXPECT_NE(fingerprint(file("v1.db")), fingerprint(file("v3.db")));
    // Each box fetched one file: the version 1 box takes the update from
    // its base, and then it is current.
    TempDir here;
    const std::string box = here.file("box.db");
    fs::copy_file(file("box-v1.db"), box);
    const auto updated = run_tool({"update", box, "file://" + file("chan"), "--key", public_key(), "--json"});
    EXPECT_EQ(updated.status, kUpdated) << updated.err;
    EXPECT_TRUE(contains(updated.out, "\"status\":\"updated\"")) << updated.out;
    EXPECT_TRUE(contains(updated.out, "\"file\":\"catalogue-1-to-3.update\"")) << updated.out;
    EXPECT_EQ(fingerprint(box), fingerprint(file("v3.db")));
    Database db(box);
    EXPECT_EQ(db.value("select channel || ' ' || version from dbutil_channel_state"), "pop 3");
    const auto again = run_tool({"update", box, file("chan"), "--key", public_key()});
    EXPECT_EQ(again.status, kCurrent) << again.err;
    EXPECT_TRUE(contains(again.err, "already current")) << again.err;
    // A box whose catalogue is known to no update takes the snapshot.
    const std::string diverged = here.file("diverged.db");
    fs::copy_file(file("box-v1.db"), diverged);
    Database(diverged).exec("update song_tb set N = 'edited by hand' where SID = 10");
    const auto snapshot = run_tool({"update", diverged, file("chan"), "--key", public_key(), "--json"});
    EXPECT_EQ(snapshot.status, kUpdated) << snapshot.err;
    EXPECT_TRUE(contains(snapshot.out, "\"snapshot\":true")) << snapshot.out;
    EXPECT_EQ(fingerprint(diverged), fingerprint(file("v3.db")));
}

// A box host in C that downloads the files itself and hands the library
// the bytes: it updates, is current afterwards, and refuses a changed file.
TEST_F(ChannelTest, ACHostUpdatesFromBytesItDownloaded) {
    TempDir here;
    const std::string box = here.file("box.db");
    fs::copy_file(file("box-v1.db"), box);
    const std::string v3 = fingerprint(file("v3.db"));
    const auto updated = run_program(DBUTIL_CHANNEL_HOST, {box, public_key(), file("chan")});
    EXPECT_EQ(updated.status, kUpdated) << updated.out << updated.err;
    EXPECT_TRUE(contains(updated.out, "updated: updated to channel pop version 3")) << updated.out;
    EXPECT_TRUE(contains(updated.out, "catalogue " + v3 + ", channel pop version 3")) << updated.out;
    const auto again = run_program(DBUTIL_CHANNEL_HOST, {box, public_key(), file("chan")});
    EXPECT_EQ(again.status, kCurrent) << again.out;

    const std::string changed = here.file("changed");
    copy_folder(file("chan"), changed);
    flip_byte(changed + "/catalogue-1-to-3.update", 100);
    fs::remove(box);
    fs::copy_file(file("box-v1.db"), box);
    const std::string before = read_file(box);
    const auto refused = run_program(DBUTIL_CHANNEL_HOST, {box, public_key(), changed});
    EXPECT_EQ(refused.status, kRefused) << refused.out;
    EXPECT_TRUE(contains(refused.out, "refused: catalogue-1-to-3.update is not the file the index lists"))
        << refused.out;
    EXPECT_EQ(read_file(box) == before, true);
}

TEST_F(ChannelTest, KeysAreMadeOnceAndKeptPrivate) {
    struct stat status {};
    ASSERT_EQ(stat(file("key").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string public_text = read_file(file("key.pub"));
    EXPECT_EQ(public_text.rfind("dbutil-ed25519-public ", 0), 0u);
    EXPECT_EQ(public_text.size(), std::string("dbutil-ed25519-public ").size() + 64 + 1);
    EXPECT_NE(read_file(file("other-key.pub")), public_text);
    const std::string secret = read_file(file("key"));
    const auto again = run_tool({"keygen", "-o", file("key")});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(read_file(file("key")), secret);
    // A secret key others may read is refused by publish.
    TempDir here;
    const std::string loose = here.write("loose", secret);
    chmod(loose.c_str(), 0644);
    const auto published = run_tool({"publish", here.file("chan"), file("v1.db"), "--key", loose});
    EXPECT_EQ(published.status, 2);
    EXPECT_TRUE(contains(published.err, "chmod 600")) << published.err;
    EXPECT_FALSE(fs::exists(here.file("chan/index")));
}

// Each mistake a box's operator or a server can make, with the status a
// fleet agent acts on: 2 for a command line to change (with a hint), 1 for
// what fetching again will not mend, 75 only for what a retry can. The box
// is never changed, and no message shows a key.
TEST_F(ChannelTest, EveryMistakeGetsTheStatusItsRemedyNeeds) {
    TempDir here;
    const std::string box = here.file("box.db");
    fs::copy_file(file("box-v1.db"), box);
    const std::string before = read_file(box);
    const std::string secret_text = read_file(file("key"));
    const std::string public_text = read_file(public_key());
    const std::string key_line = public_text.substr(0, public_text.size() - 1);
    const std::string junk = here.write("junk.pub", public_text + "# from the publisher\n");
    const std::string crlf = here.write("crlf.pub", key_line + "\r\n\n");
    const std::string not_key = here.write("not-a-key.pub", "hello\n");
    fs::create_directory(here.file("empty"));
    StatusServer not_found(404), forbidden(403), gone(410), too_many(429), broken(500), unavailable(503);
    const struct {
        std::string source;
        std::string key;
        int status;
        std::string says;
    } cases[] = {
        {file("chan/index"), public_key(), 2, "is a file, not a channel folder; give the folder that holds the index"},
        {"file://" + file("chan/index"), public_key(), 2, "give the folder that holds the index: file://"},
        {here.file("no-such-folder"), public_key(), 2, "does not exist"},
        {file("chan"), file("key"), 2, "is a secret key, which stays with the publisher; the box needs the public key"},
        {file("chan"), junk, 2, "junk.pub, line 2: more than the public key"},
        {file("chan"), not_key, 2, "not-a-key.pub, line 1: not a public key"},
        {here.file("empty"), public_key(), 1, "cannot fetch the channel's index"},
        {not_found.url(), public_key(), 1, "404"},
        {not_found.url() + "/index", public_key(), 2,
         "is the channel's index, not its folder; give the URL of the folder"},
        {forbidden.url(), public_key(), 1, "403"},
        {gone.url(), public_key(), 1, "410"},
        {too_many.url(), public_key(), kTryLater, "429"},
        {broken.url(), public_key(), kTryLater, "500"},
        {unavailable.url(), public_key(), kTryLater, "503"},
        {file("chan"), crlf, kUpdated, "updated to channel pop version 3"},
    };
    for (const auto &c : cases) {
        const auto result = run_tool({"update", box, c.source, "--key", c.key});
        EXPECT_EQ(result.status, c.status) << c.source << " " << c.key << ": " << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << c.source << " " << c.key << ": " << result.err;
        EXPECT_EQ(contains(result.err, "try again later"), c.status == kTryLater) << result.err;
        EXPECT_FALSE(contains(result.err, secret_text.substr(25, 16))) << result.err;
        EXPECT_FALSE(contains(result.err, key_line.substr(30, 16))) << result.err;
        if (c.status != kUpdated) EXPECT_EQ(read_file(box) == before, true) << c.source << ": the box changed";
    }
    EXPECT_EQ(fingerprint(box), fingerprint(file("v3.db")));
}

// A new box is a database that does not exist yet: update makes it with
// its tables and takes the snapshot; a dry run makes nothing.
TEST_F(ChannelTest, ANewBoxIsCreatedByItsFirstUpdate) {
    TempDir here;
    const std::string box = here.file("new.db");
    const auto dry = run_tool({"update", box, file("chan"), "--key", public_key(), "--dry-run", "--json"});
    EXPECT_EQ(dry.status, kUpdated) << dry.err;
    EXPECT_TRUE(contains(dry.out, "\"snapshot\":true")) << dry.out;
    EXPECT_FALSE(fs::exists(box));
    const auto created = run_tool({"update", box, file("chan"), "--key", public_key()});
    EXPECT_EQ(created.status, kUpdated) << created.err;
    EXPECT_TRUE(contains(created.err, "created " + box)) << created.err;
    EXPECT_EQ(fingerprint(box), fingerprint(file("v3.db")));
    EXPECT_EQ(run_tool({"update", box, file("chan"), "--key", public_key()}).status, kCurrent);
    EXPECT_TRUE(contains(run_tool({"help", "update"}).out, "A DB that does\nnot exist is created"));
}

// The publisher's own mistakes with keys and folders: the public key for
// the secret one, and a folder whose parents do not exist yet.
TEST_F(ChannelTest, PublishSaysWhichKeyItTakesAndMakesItsFolder) {
    TempDir here;
    const auto wrong = run_tool({"publish", here.file("chan"), file("v1.db"), "--key", public_key()});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err,
              "dbutil: " + public_key() + " is the public key; --key takes the secret key, " + file("key") + "\n");
    EXPECT_FALSE(fs::exists(here.file("chan")));
    const std::string deep = here.file("srv/www/songs");
    const auto made = run_tool({"publish", deep, file("v1.db"), "--key", file("key")});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(contains(made.err, "made the folder " + here.file("srv/www"))) << made.err;
    EXPECT_TRUE(fs::is_regular_file(deep + "/index"));
}

// Two publishes to one folder at once: the second finds the first holding
// the folder and exits 75 (try again later) with nothing written; the
// first publishes, and the second, run again, publishes the next version.
TEST_F(ChannelTest, TwoPublishesAtOnceOneWaitsItsTurn) {
    TempDir here;
    const std::string folder = here.file("chan");
    copy_folder(file("chan-v1"), folder);
    const std::string catalogue = here.file("held.db");
    fs::copy_file(file("v2.db"), catalogue);
    // The first is held in the open of its database, with the folder's
    // lock taken.
    BackgroundTool first({"publish", folder, catalogue, "--key", file("key")}, here.file("out"), here.file("err"),
                         cli_testing::pause_on_open("/held.db"));
    for (int i = 0; i < 30000 && !fs::exists(catalogue + ".paused"); ++i) usleep(1000);
    ASSERT_TRUE(fs::exists(catalogue + ".paused"));
    const std::string index_before = read_file(folder + "/index");
    const auto second = run_tool({"publish", folder, file("v3.db"), "--key", file("key")});
    EXPECT_EQ(second.status, kTryLater) << second.err;
    EXPECT_TRUE(contains(second.err, "another publish is writing to " + folder)) << second.err;
    EXPECT_TRUE(contains(second.err, "try again later")) << second.err;
    EXPECT_EQ(read_file(folder + "/index"), index_before);
    write_file(catalogue + ".go", "");
    EXPECT_EQ(first.wait(), 0) << read_file(here.file("err"));
    EXPECT_EQ(run_tool({"publish", folder, file("v3.db"), "--key", file("key")}).status, 0);
    const std::string box = here.file("box.db");
    fs::copy_file(file("box-v1.db"), box);
    const auto updated = run_tool({"update", box, folder, "--key", public_key(), "--json"});
    EXPECT_TRUE(contains(updated.out, "\"version\":3")) << updated.out;
    EXPECT_EQ(fingerprint(box), fingerprint(file("v3.db")));
}

// One attack on the channel: what is done to a copy of the version 3
// folder, the box it is tried on, and how the box must refuse it.
struct Attack {
    const char *name;
    const char *box;  // "box-v1.db" or "box-v3.db"
    std::function<void(const std::string &folder, const std::string &dir)> attack;
    int status;
    const char *message;
};

TEST_F(ChannelTest, EveryAttackIsRefusedWithItsOwnMessageAndTheBoxUnchanged) {
    const long long now = static_cast<long long>(std::time(nullptr));
    const std::string v3 = fingerprint(file("v3.db"));
    const std::vector<Attack> attacks = {
        {"tampered index", "box-v1.db", [](const std::string &f, const std::string &) { flip_byte(f + "/index", 60); },
         kRefused, "changed after it was signed"},
        {"tampered update", "box-v1.db",
         [](const std::string &f, const std::string &) { flip_byte(f + "/catalogue-1-to-3.update", -10); }, kRefused,
         "catalogue-1-to-3.update is not the file the index lists"},
        {"tampered snapshot", "diverged",
         [](const std::string &f, const std::string &) { flip_byte(f + "/catalogue-3.snapshot", 40); }, kRefused,
         "catalogue-3.snapshot is not the file the index lists"},
        {"another key", "box-v1.db",
         [](const std::string &f, const std::string &d) {
             fs::remove(f + "/index");
             run_tool({"publish", f, d + "/v3.db", "--key", d + "/other-key", "--channel", "pop"});
         },
         kRefused, "signed by another key"},
        {"rollback", "box-v3.db", [](const std::string &f, const std::string &d) { copy_folder(d + "/chan-v2", f); },
         kRefused, "older than version 3 this box accepted"},
        {"freeze", "box-v1.db",
         [&](const std::string &f, const std::string &d) {
             write_crafted_index(f, d + "/key", "pop", 3, v3, now - 3600);
         },
         kRefused, "the index expired at"},
        {"fast-forward", "box-v1.db",
         [&](const std::string &f, const std::string &d) {
             write_crafted_index(f, d + "/other-key", "pop", 1000000, v3, now + 86400);
         },
         kRefused, "signed by another key"},
        {"version reused", "box-v3.db",
         [&](const std::string &f, const std::string &d) {
             write_crafted_index(f, d + "/key", "pop", 3, v3, now + 7200);
         },
         kRefused, "accepted with other contents"},
        {"another channel", "box-v1.db",
         [&](const std::string &f, const std::string &d) {
             write_crafted_index(f, d + "/key", "classics", 5, v3, now + 7200);
         },
         kRefused, "this box follows channel pop"},
        {"mix-and-match", "box-v1.db",
         [](const std::string &f, const std::string &) {
             fs::copy_file(f + "/catalogue-2-to-3.update", f + "/catalogue-1-to-3.update",
                           fs::copy_options::overwrite_existing);
         },
         kRefused, "are catalogue-2-to-3.update, the index's file for catalogue"},
        {"oversized", "box-v1.db",
         [](const std::string &f, const std::string &) {
             write_file(f + "/catalogue-1-to-3.update",
                        read_file(f + "/catalogue-1-to-3.update") + std::string(1 << 20, 'x'));
         },
         kRefused, "has more than the"},
        {"truncated", "box-v1.db",
         [](const std::string &f, const std::string &) {
             const std::string bytes = read_file(f + "/catalogue-1-to-3.update");
             write_file(f + "/catalogue-1-to-3.update", bytes.substr(0, bytes.size() / 2));
         },
         kTryLater, "bytes the index gives (a cut download?)"},
        {"missing file", "box-v1.db",
         [](const std::string &f, const std::string &) { fs::remove(f + "/catalogue-1-to-3.update"); }, kTryLater,
         "cannot fetch catalogue-1-to-3.update"},
    };
    TempDir here;
    const bool nginx_here = Nginx::available();
    std::unique_ptr<Nginx> nginx;
    if (nginx_here) {
        nginx = std::make_unique<Nginx>(here.file("nginx"), here.path());
        ASSERT_TRUE(nginx->started());
    }
    int case_number = 0;
    for (const Attack &attack : attacks) {
        const std::string folder = here.file("case" + std::to_string(++case_number));
        copy_folder(file("chan"), folder);
        attack.attack(folder, dir_->path());
        std::vector<std::string> sources = {folder, "file://" + folder};
        if (nginx) sources.push_back(nginx->url("case" + std::to_string(case_number) + "/"));
        for (const std::string &source : sources) {
            const std::string box = here.file("box.db");
            fs::remove(box);
            fs::copy_file(file(std::string(attack.box) == "diverged" ? "box-v1.db" : attack.box), box);
            if (std::string(attack.box) == "diverged") Database(box).exec("delete from song_tb where SID = 20");
            // A refused expired index leaves the box one record: the
            // expiry it saw pass (a clock set back must not revive it);
            // its catalogue and accepted version stay as they were.
            const bool expired = std::string(attack.name) == "freeze";
            const auto state_of = [&] {
                Database db(box);
                dbutil_fingerprint fingerprint = DBUTIL_FINGERPRINT_INIT;
                EXPECT_EQ(dbutil_catalogue_fingerprint(db.get(), &fingerprint), SQLITE_OK);
                return std::string(fingerprint.fingerprint) + " " +
                       db.value("select channel || ' ' || version || ' ' || index_sha256 from dbutil_channel_state");
            };
            const std::string before = expired ? state_of() : read_file(box);
            const auto result = run_tool({"update", box, source, "--key", public_key()});
            EXPECT_EQ(result.status, attack.status) << attack.name << " from " << source << ": " << result.err;
            EXPECT_TRUE(contains(result.err, attack.message))
                << attack.name << " from " << source << ": " << result.err;
            if (expired)
                EXPECT_EQ(Database(box).value("select expired_through from dbutil_channel_clock"),
                          std::to_string(now - 3600))
                    << source;
            EXPECT_EQ((expired ? state_of() : read_file(box)) == before, true)
                << attack.name << " from " << source << ": the box changed";
        }
    }
    // After the attacks, the genuine channel still brings the version 1 box
    // to version 3 (the fast-forward left nothing behind).
    const std::string box = here.file("box.db");
    fs::remove(box);
    fs::copy_file(file("box-v1.db"), box);
    EXPECT_EQ(run_tool({"update", box, file("chan"), "--key", public_key()}).status, kUpdated);
    EXPECT_EQ(fingerprint(box), v3);
}

TEST_F(ChannelTest, ServersThatFailAreTriedAgainLater) {
    TempDir here;
    SilentServer silent;
    const std::string box = here.file("box.db");
    fs::copy_file(file("box-v1.db"), box);
    const std::string before = read_file(box);
    std::vector<std::string> sources = {"http://127.0.0.1:" + std::to_string(silent.port()) + "/chan"};
    std::unique_ptr<Nginx> nginx;
    if (Nginx::available()) {
        nginx = std::make_unique<Nginx>(here.file("nginx"), file(""), "0", silent.port());
        ASSERT_TRUE(nginx->started());
        sources.push_back(nginx->url("silent/chan"));
    }
    for (const std::string &source : sources) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = run_tool({"update", box, source, "--key", public_key(), "--timeout", "2"});
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.status, kTryLater) << source << ": " << result.err;
        EXPECT_TRUE(contains(result.err, "cannot fetch the channel's index")) << result.err;
        EXPECT_TRUE(contains(result.err, "try again later")) << result.err;
        EXPECT_LT(seconds, 60.0) << source;
        EXPECT_EQ(read_file(box) == before, true) << source;
    }
}

// nginx serving slowly and stopped in the middle of the snapshot's
// transfer: the download is cut, the box is unchanged and asked to try
// again; served whole afterwards, the same box updates.
TEST_F(ChannelTest, ADownloadCutHalfWayChangesNothing) {
    if (!Nginx::available()) DBUTIL_SKIP_LACKING("nginx");
    TempDir here;
    const std::string box = here.file("box.db");
    ASSERT_EQ(run_tool({"init", box}).status, 0);
    const std::string before = read_file(box);
    const auto snapshot_size = fs::file_size(file("chan/catalogue-3.snapshot"));
    ASSERT_GT(snapshot_size, 1500u);  // three seconds at 512 bytes a second
    Nginx slow(here.file("nginx"), file("chan"), "512");
    ASSERT_TRUE(slow.started());
    BackgroundTool update({"update", box, slow.url(""), "--key", public_key()}, here.file("out"), here.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    slow.stop();
    EXPECT_EQ(update.wait(), kTryLater) << read_file(here.file("err"));
    EXPECT_TRUE(contains(read_file(here.file("err")), "cannot fetch catalogue-3.snapshot"))
        << read_file(here.file("err"));
    EXPECT_EQ(read_file(box) == before, true);
    Nginx whole(here.file("nginx2"), file("chan"));
    ASSERT_TRUE(whole.started());
    EXPECT_EQ(run_tool({"update", box, whole.url(""), "--key", public_key()}).status, kUpdated);
    EXPECT_EQ(fingerprint(box), fingerprint(file("v3.db")));
}

// A publish killed at any moment leaves the channel a box can use whole:
// the old version or the new one, never a mixture, and the next publish
// cleans up after it.
TEST_F(ChannelTest, APublishKilledMidWayLeavesTheOldChannelWhole) {
    TempDir here;
    const std::string folder = here.file("chan");
    copy_folder(file("chan-v2"), folder);
    const std::string v2 = fingerprint(file("v2.db"));
    const std::string v3 = fingerprint(file("v3.db"));
    // How long one publish takes, to spread the kills over it.
    const std::string timing = here.file("timing");
    copy_folder(file("chan-v2"), timing);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tool({"publish", timing, file("v3.db"), "--key", file("key")}).status, 0);
    const auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 random(7);
    int killed = 0;
    for (int round = 0; round < 8; ++round) {
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution<long long>(0, length.count())(random));
        {
            BackgroundTool publish({"publish", folder, file("v3.db"), "--key", file("key")}, here.file("out"),
                                   here.file("err"));
            std::this_thread::sleep_for(delay);
            publish.signal(SIGKILL);
            killed += publish.wait() == 128 + SIGKILL ? 1 : 0;
        }
        const std::string box = here.file("box.db");
        fs::remove(box);
        fs::copy_file(file("box-v1.db"), box);
        const auto result = run_tool({"update", box, folder, "--key", public_key()});
        EXPECT_EQ(result.status, kUpdated) << "round " << round << ": " << result.err;
        const std::string reached = fingerprint(box);
        EXPECT_TRUE(reached == v2 || reached == v3) << "round " << round;
        if (reached == v3) break;  // the publish had renamed its index
    }
    EXPECT_GT(killed, 0);
    // The next publish goes on from whatever version the folder shows.
    ASSERT_EQ(run_tool({"publish", folder, file("v3.db"), "--key", file("key")}).status, 0);
    for (const auto &entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().filename().string().rfind(".publish-", 0), 0u) << entry.path();
}

}  // namespace
