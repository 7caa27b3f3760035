/*
 * Gives the test suites their scratch folders, redirected and recorded output streams, SQLite
 * connections and catalogue builders, and adds a listener that turns unexplained skips into
 * failures. Linking it in is enough for the listener: a namespace-scope constant registers an
 * environment, whose SetUp appends the policy. The scoped helpers acquire in the constructor and
 * release in the destructor. The catalogue helpers work through the library's global connection,
 * so they leave it pointing at the database last passed in until reset_library_state clears it.
 */
#include "test_support.h"

#include "dbutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// True when a skip's message gives one of the reasons a test may skip for.
bool names_its_reason(const std::string &message) {
    // A prefix counts only at the start of the message or of one of its lines: "lacks nginx"
    // matches at 0, while "the box lacks nginx" finds the prefix at 8, after a space, and does
    // not.
    for (const std::string prefix : {kLacks, kNotUnder}) {
        for (std::size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at + 1))
            if (at == 0 || message[at - 1] == '\n') return true;
    }
    return false;
}

// Turns a skip that does not say what the machine lacks into a failure of
// its test, before the result printer reports it: the test is reported as
// failed, never as skipped (which ctest would count as no failure).
class SkipPolicy : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &test) override {
        const ::testing::TestResult &result = *test.result();
        // Skipped() is false for a test that also failed, so such a test passes through here
        // unchanged.
        if (!result.Skipped()) return;
        for (int i = 0; i < result.total_part_count(); ++i) {
            const ::testing::TestPartResult &part = result.GetTestPartResult(i);
            if (part.skipped() && names_its_reason(part.message())) return;
        }
        // The failure is added to the test that is just ending, which is still the current one
        // during this event.
        ADD_FAILURE() << "skipped without saying what the machine lacks (DBUTIL_SKIP_LACKING): a failed "
                         "SetUpTestSuite, or a fault taken for a missing tool";
    }
};

// Appends SkipPolicy once the flags are read and the result printer is
// chosen: gtest sends the end of a test to the listeners last appended
// first, so the policy has its say before the printer reports the test.
class SkipPolicyEnvironment : public ::testing::Environment {
    // The listener list takes ownership of the new policy and deletes it.
    void SetUp() override { ::testing::UnitTest::GetInstance()->listeners().Append(new SkipPolicy); }
};

::testing::Environment *const kSkipPolicyEnvironment = ::testing::AddGlobalTestEnvironment(new SkipPolicyEnvironment);

}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("DBUTIL_TEST_TMP");
    // An empty variable counts as unset.
    std::string root = base && *base ? base : std::filesystem::temp_directory_path().string();
    // mkdtemp creates only the last folder of its path, so the root must exist first.
    std::filesystem::create_directories(root);
    std::string pattern = root + "/dbutil-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so the folder's real name is known only after this
    // call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
    const std::string full = file(name);
    // The name may contain folders: "a/b.txt" needs "a" made first.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    write_file(full, bytes);
    return full;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened reads as an empty string, with no failure recorded.
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

CapturedStream::CapturedStream(std::FILE *stream) : stream_(stream) {
    // Text still buffered from before the capture must reach the old destination, not the sink.
    std::fflush(stream_);
    sink_ = std::tmpfile();
    if (!sink_) throw std::runtime_error("tmpfile failed");
    // This duplicate is the only way back to the original destination once dup2 replaces the
    // descriptor.
    saved_fd_ = dup(fileno(stream_));
    dup2(fileno(sink_), fileno(stream_));
}

std::string CapturedStream::text() {
    if (!done_) {
        // Flush before the descriptor is switched back, or the last captured bytes would go to the
        // real output.
        std::fflush(stream_);
        dup2(saved_fd_, fileno(stream_));
        close(saved_fd_);
        // The redirected descriptor shares its file offset with the sink, so the writes left it at
        // the end.
        std::rewind(sink_);
        std::ostringstream out;
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, sink_)) > 0) out.write(chunk, static_cast<std::streamsize>(n));
        std::fclose(sink_);
        text_ = out.str();
        done_ = true;
    }
    return text_;
}

CapturedStream::~CapturedStream() { text(); }

std::string big5_of(const std::string &utf8) {
    char buffer[512] = {};
    // At most 255 bytes are copied into the zeroed buffer, so a terminator follows: a text of 300
    // bytes is cut to 255.
    std::memcpy(buffer, utf8.data(), std::min<std::size_t>(utf8.size(), 255));
    Utf8ToBig5(buffer, buffer);
    return buffer;
}

RecordedWrites::RecordedWrites() {
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *buffer, std::size_t size) -> ssize_t {
        // The cookie is the address of writes_, which is why the object must stay where it was
        // built.
        static_cast<std::vector<std::string> *>(cookie)->emplace_back(buffer, size);
        return static_cast<ssize_t>(size);
    };
    stream_ = fopencookie(&writes_, "w", io);
    if (!stream_) throw std::runtime_error("fopencookie failed");
    // Without this, stdio would merge small writes and the recorded cuts would be lost.
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

RecordedWrites::~RecordedWrites() { std::fclose(stream_); }

std::string RecordedWrites::text() const {
    std::string all;
    for (const std::string &write : writes_) all += write;
    return all;
}

Database::Database(const std::string &path) {
    // SQLite normally sets the handle even when opening fails, so the message can be read from it
    // and the destructor still closes it.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
}

Database::~Database() {
    if (db_ && sqlite3_close(db_) != SQLITE_OK) {
        ADD_FAILURE() << "sqlite3_close failed: " << sqlite3_errmsg(db_);
        // sqlite3_close refuses while statements are unfinalized; the v2 call defers the release
        // until they are finished.
        sqlite3_close_v2(db_);
    }
}

void Database::exec(const std::string &sql) const {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << "exec failed: " << sql << ": " << (error ? error : "");
    }
    sqlite3_free(error);
}

std::vector<std::string> Database::rows(const std::string &sql) const {
    std::vector<std::string> result;
    sqlite3_stmt *stmt = nullptr;
    // Only the first statement in sql is compiled and run.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "prepare failed: " << sql << ": " << sqlite3_errmsg(db_);
        return result;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) row += '|';
            const unsigned char *text = sqlite3_column_text(stmt, i);
            row += text ? reinterpret_cast<const char *>(text) : "NULL";
        }
        result.push_back(row);
    }
    sqlite3_finalize(stmt);
    return result;
}

std::string Database::value(const std::string &sql) const {
    // A first row with several columns comes back whole, as in "7|1".
    const auto all = rows(sql);
    return all.empty() ? std::string() : all.front();
}

void reset_library_state() {
    qordb = nullptr;
    logdump = nullptr;
    AppendRecorder = ForOpenSong = ForceDbType = ImportInfFail = installation_type = IsUTF8 = 0;
    CheckTableExist = 0;
    sqlite3_free(errMsg);
    // Cleared after the free, so that the next reset does not free the same message again.
    errMsg = nullptr;
    construct_reset(table_item);
}

bool make_catalogue(sqlite3 *db) {
    // create_table takes no connection argument, so the global must be set before the call.
    qordb = db;
    CapturedStream quiet(stdout);
    return create_table() == 1;
}

bool make_busy_catalogue(sqlite3 *db) {
    // The inserts need the tables, so the schema comes first and a failure there skips the SQL.
    return make_catalogue(db) && sqlite3_exec(db,
                                              "insert into song_tb (SID, N, TYPE) values (100, 'Stored', 257);"
                                              "insert into singer_tb (A, S, CB) values ('歌手2', 7, 1);"
                                              "create trigger refuse before insert on singer_tb when new.A = 'refused' "
                                              "begin select raise(abort, 'singer refused'); end",
                                              nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string diff_catalogues(sqlite3 *from, sqlite3 *to) {
    void *bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(dbutil_diff_catalogues(from, to, &bytes, &size), SQLITE_OK);
    // Copied before dbutil_free releases the library's buffer.
    std::string update(static_cast<const char *>(bytes), size);
    dbutil_free(bytes);
    return update;
}

std::string data_file(const std::string &name) { return std::string(DBUTIL_TEST_DATA_DIR) + "/" + name; }

}  // namespace testing_support
