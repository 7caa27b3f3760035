// Per-stage costs of the info-file import and the conversion layer, on the
// library's own sources (static), so that internal helpers are reachable.
#include "dbutil.h"
#include "read/conversion.h"
#include "read/lines.h"
#include "read/record.h"
#include "write/statements.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lines of one realistic info file (UTF-8), as the generator writes them.
const std::vector<std::string> &info_lines() {
    static const std::vector<std::string> lines = {
        "N 永遠的故鄉明日\n",
        "A 林雅婷\n",
        "B 陳志明\n",
        "C 張家豪\n",
        "K 7\n",
        "M 9\n",
        "F 3\n",
        "L tw\n",
        "YN 98-7\n",
        "TRK 1\n",
        "V 88\n",
        "VC 2\n",
        "S 0\n",
        "J hot+duet+folk\n",
        "ST new+live\n",
        "LY 王美惠\n",
        "TOP 42\n",
        "RREEVV1 Golden River Morning Light\n",
        "CA 512\n",
        "TYPE 2\n",
        "NOS 3\n",
    };
    return lines;
}

void BM_split_info_line(benchmark::State &state) {
    const std::vector<std::string> &lines = info_lines();
    for (auto _ : state) {
        for (const std::string &line : lines) {
            const dbutil::InfoLine split = dbutil::split_info_line(line.c_str());
            benchmark::DoNotOptimize(split);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_split_info_line);

void BM_sscanf_info_line(benchmark::State &state) {
    const std::vector<std::string> &lines = info_lines();
    char key[8];
    char value[128];
    char rest[128];
    for (auto _ : state) {
        for (const std::string &line : lines) {
            key[0] = value[0] = rest[0] = '\0';
            const int fields = std::sscanf(line.c_str(), "%7s %127s %127[^\r\n]", key, value, rest);
            benchmark::DoNotOptimize(fields);
            benchmark::DoNotOptimize(key);
            benchmark::DoNotOptimize(value);
            benchmark::DoNotOptimize(rest);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_sscanf_info_line);

// The same 30-character name in UTF-8 and in Big5.
const std::string &name_utf8() {
    static const std::string name = "愛情心夢月風雨花春秋夜星海山河水天地雲雪光影路城家人歌舞美麗";
    return name;
}

const std::string &name_big5() {
    static const std::string name = [] {
        std::vector<char> buffer(2 * name_utf8().size() + 1);
        std::memcpy(buffer.data(), name_utf8().c_str(), name_utf8().size() + 1);
        Utf8ToBig5(buffer.data(), buffer.data());
        return std::string(buffer.data());
    }();
    return name;
}

void BM_Big5ToUtf8_name(benchmark::State &state) {
    const std::string &source = name_big5();
    char buffer[256];
    for (auto _ : state) {
        std::memcpy(buffer, source.c_str(), source.size() + 1);
        benchmark::DoNotOptimize(Big5ToUtf8(buffer, buffer));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Big5ToUtf8_name);

void BM_Utf8ToBig5_name(benchmark::State &state) {
    const std::string &source = name_utf8();
    char buffer[256];
    for (auto _ : state) {
        std::memcpy(buffer, source.c_str(), source.size() + 1);
        benchmark::DoNotOptimize(Utf8ToBig5(buffer, buffer));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Utf8ToBig5_name);

// The system's converter on the same name, into a second buffer, as a
// reference for the table lookups.
void iconv_name(benchmark::State &state, const char *to, const char *from, const std::string &source) {
    const iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("no CP950 converter");
        return;
    }
    char input[256];
    char output[256];
    for (auto _ : state) {
        std::memcpy(input, source.c_str(), source.size() + 1);
        char *in = input;
        char *out = output;
        std::size_t in_left = source.size();
        std::size_t out_left = sizeof output - 1;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        iconv(cd, &in, &in_left, &out, &out_left);
        *out = '\0';
        benchmark::DoNotOptimize(output);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
}

void BM_iconv_big5_to_utf8_name(benchmark::State &state) { iconv_name(state, "UTF-8", "CP950", name_big5()); }
BENCHMARK(BM_iconv_big5_to_utf8_name);

void BM_iconv_utf8_to_big5_name(benchmark::State &state) { iconv_name(state, "CP950", "UTF-8", name_utf8()); }
BENCHMARK(BM_iconv_utf8_to_big5_name);

// The start-up cost of the conversion tables, once per process: code page
// 950 alone, and with the HKSCS pairs that the library adds.
void big5_tables(benchmark::State &state, const char *extension) {
    for (auto _ : state) {
        const auto tables = std::make_unique<dbutil::Big5Tables>("CP950", extension);
        benchmark::DoNotOptimize(tables->extension_pairs());
    }
}

void BM_big5_tables_cp950(benchmark::State &state) { big5_tables(state, nullptr); }
BENCHMARK(BM_big5_tables_cp950)->Unit(benchmark::kMillisecond);

void BM_big5_tables_with_hkscs(benchmark::State &state) { big5_tables(state, "BIG5-HKSCS"); }
BENCHMARK(BM_big5_tables_with_hkscs)->Unit(benchmark::kMillisecond);

void BM_get_stroke_from_table(benchmark::State &state) {
    // Codes spread over the Big5 range, a few outside it.
    std::vector<int> codes;
    uint32_t seed = 12345;
    for (int i = 0; i < 256; ++i) {
        seed = seed * 1103515245u + 12345u;
        codes.push_back(static_cast<int>(0xA440u + (seed >> 8) % (0xF9FEu - 0xA440u)));
    }
    codes[0] = 0x4142;
    codes[1] = 0xFFFF;
    for (auto _ : state) {
        int total = 0;
        for (const int code : codes) total += get_stroke_from_table(code);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(codes.size()));
}
BENCHMARK(BM_get_stroke_from_table);

// --- One derivation pass over a filled record ----------------------------

// An in-memory database with the schema and one stored singer, on qordb.
class RecordFixture {
public:
    explicit RecordFixture(bool utf8) {
        sqlite3_open(":memory:", &db_);
        qordb = db_;
        AppendRecorder = 0;
        ForOpenSong = 0;
        installation_type = 0;
        {
            std::fflush(stdout);  // create_table reports on standard output
            const int saved = dup(STDOUT_FILENO);
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
            ok_ = create_table() == 1;
            std::fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
        sqlite3_exec(db_, "insert into singer_tb (A,S,CB) values ('林雅婷',5,1)", nullptr, nullptr, nullptr);

        IsUTF8 = utf8 ? 1 : 0;
        construct_reset(table_item);
        set_text(1, "永遠的故鄉明日");
        set_text(2, "林雅婷");
        set_text(3, "陳志明");
        set_text(4, "張家豪");
        set_text(17, "hot+duet+folk");
        set_text(18, "tw");
        set_text(19, "new+live");
        set_text(32, "98-7");
        set_text(33, "42");
        set_text(34, "王美惠");
        set_text(50, "512");
        set_text(51, "Golden River Morning Light");
        const int values[][2] = {{5, 7}, {6, 9}, {7, 3}, {43, 1}, {23, 88}, {13, 2}, {16, 0}, {31, 2}, {21, 3}};
        for (const auto &pair : values) table_item[pair[0]].value = pair[1];
        // The names as the file gave them: Big5 unless the file is UTF-8.
        std::strcpy(song_name, table_item[1].text);
        std::strcpy(singer_name, table_item[2].text);
        if (!utf8) {
            Utf8ToBig5(song_name, song_name);
            Utf8ToBig5(singer_name, singer_name);
        }
        std::memcpy(saved_items_, table_item, sizeof table_item);
        std::memcpy(saved_song_, song_name, sizeof song_name);
        std::memcpy(saved_singer_, singer_name, sizeof singer_name);
    }
    ~RecordFixture() {
        qordb = nullptr;
        sqlite3_close(db_);
    }
    RecordFixture(const RecordFixture &) = delete;
    RecordFixture &operator=(const RecordFixture &) = delete;

    bool ok() const { return ok_; }
    sqlite3 *db() const { return db_; }

    void restore() {
        std::memcpy(table_item, saved_items_, sizeof table_item);
        std::memcpy(song_name, saved_song_, sizeof song_name);
        std::memcpy(singer_name, saved_singer_, sizeof singer_name);
    }

private:
    static void set_text(int column, const char *text) { std::strcpy(table_item[column].text, text); }

    sqlite3 *db_ = nullptr;
    bool ok_ = false;
    TableItem saved_items_[DBUTIL_TABLE_ITEMS];
    char saved_song_[sizeof song_name];
    char saved_singer_[sizeof singer_name];
};

void patch_pass() {
    for (int column = 1; table_item[column].name[0]; ++column) patch_val(column);
}

// Arg: 1 for a UTF-8 file, 0 for Big5. The record is restored before each
// pass; BM_record_restore is that copy alone. The rules as the import runs
// them: on a record, with the stored singer's lookup left to the import
// (one cached statement per file, not part of this pass).
void BM_patch_val_pass_import(benchmark::State &state) {
    RecordFixture fixture(state.range(0) == 1);
    if (!fixture.ok()) {
        state.SkipWithError("no schema");
        return;
    }
    const dbutil::Record record = dbutil::global_record();
    const dbutil::ImportSettings settings = dbutil::global_settings();
    for (auto _ : state) {
        fixture.restore();
        for (int column = 1; table_item[column].name[0]; ++column) dbutil::derive_column(record, settings, column);
        benchmark::ClobberMemory();
    }
    if (table_item[31].value != 256 + 4 || table_item[16].value != 0) state.SkipWithError("unexpected derived values");
}
BENCHMARK(BM_patch_val_pass_import)->Arg(0)->Arg(1);

// A host calling patch_val on its own: the rule of S looks the stored
// singer up with a statement prepared anew on every pass.
void BM_patch_val_pass_standalone(benchmark::State &state) {
    RecordFixture fixture(state.range(0) == 1);
    if (!fixture.ok()) {
        state.SkipWithError("no schema");
        return;
    }
    for (auto _ : state) {
        fixture.restore();
        patch_pass();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_patch_val_pass_standalone)->Arg(0)->Arg(1);

void BM_record_restore(benchmark::State &state) {
    RecordFixture fixture(false);
    for (auto _ : state) {
        fixture.restore();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_record_restore);

}  // namespace

BENCHMARK_MAIN();
