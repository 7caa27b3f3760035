// The catalogue handle: the same files through a handle and through the
// classic entries give the same rows, results, reports and messages, and
// the handle leaves every global as it was; two handles on two threads,
// each on its own connection and pack, give what each gives alone.
#include "dbutil.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testing_support::big5_of;
using testing_support::CapturedStream;
using testing_support::Database;
using testing_support::RecordedWrites;
using testing_support::TempDir;

namespace {

// A pack of files: Big5 or UTF-8 text, songs without a name, a duplicate
// of a stored song, open-song kinds, cut texts, a refused singer, a missing
// file, and ids given twice.
std::vector<std::string> write_pack(const TempDir &dir, const std::string &name, bool utf8, int files) {
    // The returned list holds files + 2 paths: the generated files, one path that is not written
    // here and one fixed intruder. files must be above 3, because the id below is taken modulo
    // files - 3.
    std::vector<std::string> paths;
    const std::string folder = name + "/";
    std::string long_name = "N ";
    // Fifty characters of three UTF-8 bytes each make 150 bytes of text, or 100 bytes in Big5, so
    // the same text has a different length in each encoding of the pack.
    for (int i = 0; i < 50; ++i) long_name += "愛";
    for (int i = 0; i < files; ++i) {
        // With files = 40 the ids run from 1000 to 1036, and i = 37, 38 and 39 come back to 1000,
        // 1001 and 1002.
        const std::string id = std::to_string(1000 + i % (files - 3));  // the last three repeat ids
        std::string text = "N 歌" + std::to_string(i) + "\nA 歌手" + std::to_string(i % 7) + "\nS " +
                           std::to_string(i % 4) + "\nJ pop+rock\nYN 98-" + std::to_string(i % 12) + "\n";
        // The order of these four lines decides which kind a file becomes: 9, 13 and 17 replace
        // the text, while 11 only appends. File 0 meets all four and ends as the refused singer;
        // file 33 keeps its ordinary text and gains TYPE 16 (16 + 33 % 3); file 39 ends as the
        // long text.
        if (i % 9 == 0) text = "A 無名\nK 4\n";
        if (i % 11 == 0) text += "TYPE " + std::to_string(16 + i % 3) + "\n";
        if (i % 13 == 0) text = long_name + "\nA 歌手2\n";
        if (i % 17 == 0) text = "N Refused\nA refused\n";
        // The index is part of the file name, so files that share an id stay separate files:
        // 1000.0.inf and 1000.37.inf both exist in a pack of 40.
        paths.push_back(dir.write(folder + id + "." + std::to_string(i) + ".inf", utf8 ? text : big5_of(text)));
    }
    paths.push_back(dir.file(folder + "missing.inf"));
    // Plain ASCII, so the same bytes serve a Big5 and a UTF-8 pack. The tests look for this id in
    // the message "reject 100" when open-song mode is off.
    paths.push_back(dir.write(folder + "100.inf", "N Intruder\nTYPE 16\n"));
    return paths;
}

// Declared ahead because prepared() needs it. It returns void since ASSERT_TRUE can only be used
// in a function that returns nothing.
void prepare(Database &db);

// Makes the catalogue at path (through the classic entries, so on the
// test's main thread only).
std::string prepared(const std::string &path) {
    // The Database is local, so it is gone when the path is handed back and the caller opens the
    // file on a connection of its own.
    Database db(path);
    prepare(db);
    return path;
}

// A failed assertion leaves only this function: it marks the test as failed, but the caller runs
// on.
void prepare(Database &db) { ASSERT_TRUE(testing_support::make_busy_catalogue(db)); }

// What one run leaves behind, held as plain values so that it outlives the connection, the log and
// the handle that produced it. expect_same() compares it field by field.
struct Outcome {
    int done = 0;
    std::vector<std::string> calls;  // index, result, report, error text
    std::vector<std::string> log;    // each write of the file messages
    std::string messages;            // the standard-output lines
    std::vector<std::string> rows;
};

// Tells note_call() where to append and which side it is serving, so that one callback does for
// both ways of importing.
struct CallContext {
    std::vector<std::string> *calls;
    const dbutil_catalogue *catalogue;  // null: the classic entries
};

// Flattens one finished file into a line of text, so that two runs compare as vectors of strings
// and a mismatch prints readably. It returns 0, and with that the run goes on to the end: the
// tests find done equal to the number of paths.
int note_call(void *context, int index, int result, const dbutil_import_report *report) {
    auto *call = static_cast<CallContext *>(context);
    // The error text is read here, during the callback, because it belongs to the file just
    // finished. A handle is asked for its own text; the classic entries leave theirs in the global
    // errMsg.
    const char *error = call->catalogue ? dbutil_catalogue_error(call->catalogue) : errMsg;
    call->calls->push_back(std::to_string(index) + " " + std::to_string(result) + " " + std::to_string(report->status) +
                           "/" + std::to_string(report->sqlite_code) + "/" + std::to_string(report->os_error) + "/" +
                           std::to_string(report->encoding) + "/" + std::to_string(report->flags) + " " +
                           (error ? error : "(null)"));
    return 0;
}

// Adds no line break of its own. The lines already carry theirs, so the joined text can be
// compared directly with captured standard output.
void keep_line(void *context, const char *line) { *static_cast<std::string *>(context) += line; }

// Both queries are ordered by a column, so the result depends on what is stored and not on the
// order in which the rows were written.
std::vector<std::string> rows_of(Database &db) {
    std::vector<std::string> rows = db.rows("select * from song_tb order by SID");
    for (const std::string &row : db.rows("select * from singer_tb order by A")) rows.push_back(row);
    return rows;
}

struct Mode {
    int encoding;
    bool open_song;
    int workers;
};

// The settings of a test's handle: its file messages on log, its
// standard-output lines kept in messages.
dbutil_catalogue_settings handle_settings(bool open_song, int encoding, std::FILE *log, std::string *messages) {
    // The settings only point at log and messages. Both must stay alive until the handle made from
    // them is closed.
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.open_song = open_song;
    settings.encoding = encoding;
    settings.log = log;
    settings.on_message = keep_line;
    settings.message_context = messages;
    return settings;
}

// The files through a handle on the prepared catalogue at db_path.
Outcome through_handle(const std::string &db_path, const std::vector<std::string> &paths, const Mode &mode) {
    // Opens its own connection and log and touches no global itself, so it can run on a second
    // thread. The catalogue must have been prepared beforehand, since preparing goes through the
    // classic entries.
    Outcome outcome;
    Database db(db_path);
    RecordedWrites log;
    dbutil_catalogue_settings settings =
        handle_settings(mode.open_song, mode.encoding, log.stream(), &outcome.messages);
    // The same value that through_entries() puts into the global installation_type; the two
    // outcomes are comparable only while both agree.
    settings.installation_type = 3;
    dbutil_catalogue *catalogue = dbutil_catalogue_open(db.get(), &settings);
    EXPECT_NE(catalogue, nullptr);
    // The raw pointers borrow from paths, which must not change until the import has returned.
    std::vector<const char *> raw;
    for (const std::string &p : paths) raw.push_back(p.c_str());
    CallContext context{&outcome.calls, catalogue};
    // The caller owns the transaction on both sides: the import runs inside it, and the rows are
    // read after the commit.
    db.exec("BEGIN");
    outcome.done = dbutil_catalogue_import_files(catalogue, raw.data(), static_cast<int>(raw.size()), mode.workers,
                                                 note_call, &context);
    db.exec("COMMIT");
    // The handle goes before the log is collected and before the connection it was opened on.
    dbutil_catalogue_close(catalogue);
    outcome.log = log.writes();
    outcome.rows = rows_of(db);
    return outcome;
}

// The counterpart of through_handle(), with its settings in globals, so it belongs on one thread
// at a time. Unlike the other, it prepares the catalogue itself and expects a path that has not
// been prepared.
Outcome through_entries(const std::string &db_path, const std::vector<std::string> &paths, const Mode &mode) {
    // Starts from known globals, so that an earlier test or mode cannot colour this run.
    testing_support::reset_library_state();
    Outcome outcome;
    Database db(db_path);
    prepare(db);
    RecordedWrites log;
    logdump = log.stream();
    ForOpenSong = mode.open_song;
    installation_type = 3;
    std::vector<const char *> raw;
    for (const std::string &p : paths) raw.push_back(p.c_str());
    CallContext context{&outcome.calls, nullptr};
    dbutil_import_options options{};
    options.size = sizeof options;
    options.workers = mode.workers;
    options.encoding = mode.encoding;
    options.on_done = note_call;
    options.context = &context;
    {
        // Standard output is captured only around the import. The text has to be taken inside this
        // block, while the capture still exists.
        CapturedStream out(stdout);
        db.exec("BEGIN");
        outcome.done = dbutil_import_info_files(db, raw.data(), static_cast<int>(raw.size()), &options);
        db.exec("COMMIT");
        outcome.messages = out.text();
    }
    // The global must let go of the stream before log is destroyed at the end of the function.
    logdump = nullptr;
    outcome.log = log.writes();
    outcome.rows = rows_of(db);
    testing_support::reset_library_state();
    return outcome;
}

void expect_same(const Outcome &a, const Outcome &b) {
    EXPECT_EQ(a.done, b.done);
    EXPECT_EQ(a.calls, b.calls);
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.messages, b.messages);
    EXPECT_EQ(a.rows, b.rows);
}

// Everything of the library a host can see in the globals.
std::string globals() {
    // The snapshot is one string, so a single comparison covers all of it. Arrays are taken at
    // full size, so that a change behind a terminating zero shows too, and qordb counts by its
    // address.
    std::string out;
    for (int i = 0; i < DBUTIL_TABLE_ITEMS; ++i)
        out += std::to_string(table_item[i].value) + ":" + std::string(table_item[i].text, 128) + ";";
    dbutil_import_report report{};
    dbutil_get_import_status(&report);
    out += std::string(song_name, sizeof song_name) + std::string(singer_name, sizeof singer_name) +
           std::string(stroke_name, sizeof stroke_name) + std::to_string(singer_s_val) + "|" +
           std::to_string(singer_cb_val) + "|" + std::to_string(IsUTF8) + "|" + std::to_string(ImportInfFail) + "|" +
           std::to_string(ForceDbType) + "|" + (errMsg ? errMsg : "(null)") + "|" + std::to_string(report.status) +
           "/" + std::to_string(report.flags) + "|" + std::to_string(reinterpret_cast<std::uintptr_t>(qordb));
    return out;
}

TEST(CatalogueHandle, ImportsAsTheEntriesDoAndLeavesTheGlobals) {
    TempDir dir;
    // 40 generated files plus the two extra paths, so each run is expected to finish 42.
    const std::vector<std::string> paths = write_pack(dir, "pack", false, 40);
    const Mode modes[] = {
        {DBUTIL_ENCODING_BIG5, false, 0},
        {DBUTIL_ENCODING_AUTO, false, 3},
        {DBUTIL_ENCODING_UTF8, true, 0},
        {DBUTIL_ENCODING_AUTO, true, 4},
    };
    int n = 0;
    for (const Mode &mode : modes) {
        SCOPED_TRACE(std::to_string(mode.encoding) + (mode.open_song ? " open-song" : "") + " workers " +
                     std::to_string(mode.workers));
        const Outcome entries = through_entries(dir.file("entries" + std::to_string(n) + ".db"), paths, mode);
        ASSERT_EQ(entries.done, static_cast<int>(paths.size()));
        // Preparing uses the classic entries and may change globals. It therefore comes before the
        // snapshot, which then frames nothing but the run through the handle.
        const std::string handle_db = prepared(dir.file("handle" + std::to_string(n) + ".db"));
        const std::string before = globals();
        const Outcome handle = through_handle(handle_db, paths, mode);
        EXPECT_EQ(globals(), before);
        expect_same(handle, entries);
        ++n;
    }
    // The fixture meets what it is meant to.
    const Outcome big5 = through_handle(prepared(dir.file("fixture.db")), paths, modes[0]);
    EXPECT_NE(big5.messages.find("The same CR song is exist, reject 100\n"), std::string::npos) << big5.messages;
    EXPECT_NE(big5.messages.find("ERROR singer refused\n"), std::string::npos);
    EXPECT_FALSE(big5.log.empty());
}

// A single file and the check through the handle are those of the classic
// entries with the same settings.
TEST(CatalogueHandle, OneFileAndTheCheckAsTheEntries) {
    TempDir dir;
    const std::string file = dir.write("7.inf", big5_of("N 周杰倫之歌\nA 歌手\nK 4\nTYPE 16\n"));
    Database by_entry(dir.file("entry.db"));
    prepare(by_entry);
    testing_support::reset_library_state();
    ForOpenSong = 1;
    int entry_result = 0;
    {
        CapturedStream quiet(stdout);
        entry_result = ek_db_update_recoder(by_entry, file.c_str(), 0);
    }
    // The report has to be fetched before reset_library_state() below clears what the import left.
    dbutil_import_report entry_report{};
    dbutil_get_import_status(&entry_report);
    int entry_problems = 0;
    dbutil_check_file entry_facts{};
    entry_problems = dbutil_check_info_file(file.c_str(), DBUTIL_ENCODING_BIG5, nullptr, nullptr, &entry_facts);
    testing_support::reset_library_state();

    Database by_handle(dir.file("handle.db"));
    prepare(by_handle);
    dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
    settings.open_song = 1;
    dbutil_catalogue *catalogue = dbutil_catalogue_open(by_handle.get(), &settings);
    ASSERT_NE(catalogue, nullptr);
    EXPECT_EQ(dbutil_catalogue_import_file(catalogue, file.c_str()), entry_result);
    dbutil_import_report handle_report{};
    EXPECT_EQ(dbutil_catalogue_last_report(catalogue, &handle_report), entry_report.status);
    // Compared as bytes, so each field counts without being named here. Both structures start out
    // zeroed.
    EXPECT_EQ(std::memcmp(&handle_report, &entry_report, sizeof handle_report), 0);
    dbutil_check_file handle_facts{};
    EXPECT_EQ(dbutil_catalogue_check_file(catalogue, file.c_str(), nullptr, nullptr, &handle_facts), entry_problems);
    EXPECT_EQ(std::memcmp(&handle_facts, &entry_facts, sizeof handle_facts), 0);
    EXPECT_TRUE(handle_facts.flags & DBUTIL_CHECK_REFUSES_REPLACING);  // the open-song mode reached the check
    dbutil_catalogue_close(catalogue);
    EXPECT_EQ(rows_of(by_handle), rows_of(by_entry));
    EXPECT_EQ(dbutil_catalogue_import_file(nullptr, file.c_str()), -1);
    // Without a connection a handle checks but imports nothing.
    dbutil_catalogue *checker = dbutil_catalogue_open(nullptr, &settings);
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(dbutil_catalogue_check_file(checker, file.c_str(), nullptr, nullptr, nullptr), entry_problems);
    // The refusal is recorded in the handle as well: its last report then says that the insert
    // failed, with SQLITE_MISUSE as the code.
    EXPECT_EQ(dbutil_catalogue_import_file(checker, file.c_str()), -1);
    dbutil_import_report refused{};
    EXPECT_EQ(dbutil_catalogue_last_report(checker, &refused), DBUTIL_IMPORT_INSERT_FAILED);
    EXPECT_EQ(refused.sqlite_code, SQLITE_MISUSE);
    dbutil_catalogue_close(checker);
}

// Handed-back lists through a handle are those of the classic hand-back
// entries with the same settings (force_dbtype as import_inf with
// ForceDbType set): the same results, lists, reports, file messages and
// standard-output lines (to the handle's sink), nothing written, and the
// globals untouched.
TEST(CatalogueHandle, HandsListsBackAsTheEntries) {
    TempDir dir;
    struct Case {
        bool utf8;
        bool open_song;
        bool force;
    };
    const Case cases[] = {{false, false, false}, {true, true, false}, {false, false, true}, {false, true, true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.utf8 ? "UTF-8" : "Big5") + (c.open_song ? " open-song" : "") +
                     (c.force ? " forced" : ""));
        // Each case gets its own folder and its own two databases, so that nothing carries over
        // from the case before.
        const std::string name = "pack" + std::to_string(n++);
        const std::vector<std::string> paths = write_pack(dir, name, c.utf8, 30);
        const int encoding = c.utf8 ? DBUTIL_ENCODING_UTF8 : DBUTIL_ENCODING_BIG5;
        struct Listed {
            std::vector<std::string> files;  // result, report, lists
            std::vector<std::string> log;
            std::string messages;
        };
        // The lists are appended as C strings, so they are compared up to their terminating zero.
        const auto note = [](Listed &into, int result, const dbutil_import_report &report, const char *song,
                             const char *singer) {
            into.files.push_back(std::to_string(result) + " " + std::to_string(report.status) + "/" +
                                 std::to_string(report.sqlite_code) + "/" + std::to_string(report.encoding) + "/" +
                                 std::to_string(report.flags) + " [" + song + "] [" + singer + "]");
        };
        Database by_entry(dir.file(name + "-entry.db"));
        prepare(by_entry);
        // Listing must not write. Both databases are prepared alike, so this one set of rows is
        // the measure for both sides.
        const std::vector<std::string> stored = rows_of(by_entry);
        Listed entries;
        testing_support::reset_library_state();
        {
            RecordedWrites log;
            logdump = log.stream();
            ForOpenSong = c.open_song;
            CapturedStream out(stdout);
            for (const std::string &path : paths) {
                // Fresh zero-filled buffers for each file: a call that writes nothing shows as an
                // empty list and not as the text of the file before.
                std::vector<char> song(DBUTIL_LIST_CAPACITY), singer(DBUTIL_LIST_CAPACITY);
                int result;
                if (c.force) {
                    // import_inf() takes neither a connection nor an encoding, so both go through
                    // globals. They are set again for each file, so that nothing the previous call
                    // changed can leak in.
                    qordb = by_entry.get();
                    IsUTF8 = c.utf8;
                    ForceDbType = 1;
                    result = import_inf(1, path.c_str(), song.data(), singer.data());
                } else {
                    result = ek_import_inf(by_entry, path.c_str(), song.data(), singer.data(), c.utf8);
                }
                dbutil_import_report report{};
                dbutil_get_import_status(&report);
                note(entries, result, report, song.data(), singer.data());
            }
            entries.messages = out.text();
            // Detached inside the block, because log is destroyed at its end.
            logdump = nullptr;
            entries.log = log.writes();
        }
        testing_support::reset_library_state();
        EXPECT_EQ(rows_of(by_entry), stored);

        Database by_handle(dir.file(name + "-handle.db"));
        prepare(by_handle);
        Listed handle;
        RecordedWrites log;
        dbutil_catalogue_settings settings = handle_settings(c.open_song, encoding, log.stream(), &handle.messages);
        settings.force_dbtype = c.force;
        dbutil_catalogue *catalogue = dbutil_catalogue_open(by_handle.get(), &settings);
        ASSERT_NE(catalogue, nullptr);
        const std::string before = globals();
        for (const std::string &path : paths) {
            std::vector<char> song(DBUTIL_LIST_CAPACITY), singer(DBUTIL_LIST_CAPACITY);
            const int result = dbutil_catalogue_list_file(catalogue, path.c_str(), song.data(), singer.data());
            dbutil_import_report report{};
            dbutil_catalogue_last_report(catalogue, &report);
            note(handle, result, report, song.data(), singer.data());
        }
        EXPECT_EQ(globals(), before);
        dbutil_catalogue_close(catalogue);
        handle.log = log.writes();
        EXPECT_EQ(handle.files, entries.files);
        EXPECT_EQ(handle.log, entries.log);
        EXPECT_EQ(handle.messages, entries.messages);
        EXPECT_EQ(rows_of(by_handle), stored);
        // The pack meets the duplicate test in normal mode.
        if (!c.open_song) EXPECT_NE(handle.messages.find("The same CR song is exist, reject 100\n"), std::string::npos);
    }
    EXPECT_EQ(dbutil_catalogue_list_file(nullptr, "1.inf", nullptr, nullptr), -1);
}

// The schema through a handle: the tables and the lines of create_table,
// in each mode, and the globals untouched.
TEST(CatalogueHandle, CreatesTheSchemaAsCreateTable) {
    TempDir dir;
    for (const int open_song : {0, 1}) {
        SCOPED_TRACE(open_song ? "open-song mode" : "normal mode");
        const std::string suffix = std::to_string(open_song);
        testing_support::reset_library_state();
        Database by_entry(dir.file("entry" + suffix + ".db"));
        // create_table() has no parameters: it works on the connection in qordb and in the mode
        // set by ForOpenSong.
        qordb = by_entry.get();
        ForOpenSong = open_song;
        std::string printed;
        {
            CapturedStream out(stdout);
            EXPECT_EQ(create_table(), 1);
            printed = out.text();
        }
        testing_support::reset_library_state();
        Database by_handle(dir.file("handle" + suffix + ".db"));
        std::string said;
        dbutil_catalogue_settings settings = DBUTIL_CATALOGUE_SETTINGS_INIT;
        settings.open_song = open_song;
        settings.on_message = keep_line;
        settings.message_context = &said;
        dbutil_catalogue *catalogue = dbutil_catalogue_open(by_handle.get(), &settings);
        ASSERT_NE(catalogue, nullptr);
        const std::string before = globals();
        EXPECT_EQ(dbutil_catalogue_create_schema(catalogue, 0), 1);
        EXPECT_EQ(globals(), before);
        EXPECT_EQ(said, printed);
        EXPECT_NE(said.find("create song table OK\n"), std::string::npos);
        // Ordered by name, so the order of creation does not matter, while the SQL text of each
        // object must agree exactly.
        const std::string schema = "select name, sql from sqlite_master order by name";
        EXPECT_EQ(by_handle.rows(schema), by_entry.rows(schema));
        // Again, appending: nothing to create, nothing said.
        said.clear();
        EXPECT_EQ(dbutil_catalogue_create_schema(catalogue, 1), 1);
        EXPECT_EQ(said, "");
        dbutil_catalogue_close(catalogue);
    }
}

// Two handles, two connections, two packs (one Big5 in normal mode, one
// UTF-8 in open-song mode), on two threads at once, with and without
// workers: each gives what it gives alone.
TEST(CatalogueHandle, TwoHandlesOnTwoThreads) {
    TempDir dir;
    const std::vector<std::string> pack_a = write_pack(dir, "a", false, 60);
    const std::vector<std::string> pack_b = write_pack(dir, "b", true, 60);
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const Mode mode_a{DBUTIL_ENCODING_BIG5, false, workers};
        const Mode mode_b{DBUTIL_ENCODING_UTF8, true, workers};
        const std::string w = std::to_string(workers);
        const Outcome alone_a = through_handle(prepared(dir.file("alone-a" + w + ".db")), pack_a, mode_a);
        const Outcome alone_b = through_handle(prepared(dir.file("alone-b" + w + ".db")), pack_b, mode_b);
        // Both catalogues are made before a thread starts, because prepared() goes through the
        // classic entries and their globals.
        const std::string db_a = prepared(dir.file("together-a" + w + ".db"));
        const std::string db_b = prepared(dir.file("together-b" + w + ".db"));
        // If both packs gave the same rows, a mix-up between the handles would go unnoticed, so
        // the test insists that they differ.
        ASSERT_NE(alone_a.rows, alone_b.rows);
        Outcome together_a;
        Outcome together_b;
        // Each thread writes only its own Outcome, and neither is read before both joins.
        std::thread a([&] { together_a = through_handle(db_a, pack_a, mode_a); });
        std::thread b([&] { together_b = through_handle(db_b, pack_b, mode_b); });
        a.join();
        b.join();
        expect_same(together_a, alone_a);
        expect_same(together_b, alone_b);
    }
}

}  // namespace
