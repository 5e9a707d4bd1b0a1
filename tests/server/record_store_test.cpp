// The contract every RecordStore keeps, run against SQLite and a throwaway
// PostgreSQL cluster; then what is particular to the SQLite file.
#include "server/card_holders.h"
#include "server/day_report.h"
#include "server/postgres_record_store.h"
#include "server/presence.h"
#include "server/record_store_factory.h"
#include "server/sqlite_record_store.h"
#include "support/pg_cluster.h"
#include "support/pg_transaction_cutter.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

namespace lorvent::server {
namespace {

using testing::TPgCluster;
using testing::TTempDir;

StoredRecord Record(const char* readTime, const char* number, const char* terminal = "10.0.0.7",
                    const char* receivedAt = "2026-12-07T22:16:03.120Z") {
    return {
        std::get<AttendanceRecord>(ParseRecordLine(std::string("L ") + readTime + " " + number)),
        terminal, receivedAt};
}

std::string Describe(const StoredRecord& stored) {
    return stored.record.readTime + " " + stored.record.number + " " + stored.record.readAt + " " +
           stored.terminal + " " + stored.receivedAt;
}

std::vector<std::string> Listed(RecordStore& store) {
    std::vector<std::string> lines;
    store.ForEach([&](const StoredRecord& stored) { lines.push_back(Describe(stored)); });
    return lines;
}

std::vector<std::string> OnDay(RecordStore& store, const char* day) {
    std::vector<std::string> lines;
    store.ForEachOnDay(day, [&](const StoredRecord& stored) {
        lines.push_back(stored.record.readTime + " " + stored.record.number);
    });
    return lines;
}

// Records with the numbers 0 to count - 1, in hex.
std::vector<StoredRecord> Batch(int count) {
    std::vector<StoredRecord> records;
    for (int i = 0; i < count; ++i) {
        char number[11];
        std::snprintf(number, sizeof number, "%010x", i);
        records.push_back(Record("07/12/2026-08:00", number));
    }
    return records;
}

// Where each store's database lives for one test; `Open` may be called again
// to reopen the same database, as a second connection would.
class StoreLocation {
public:
    virtual ~StoreLocation() = default;
    virtual std::string Location() const = 0;
    // Runs statements on the database through a connection of the test's own.
    virtual void Execute(const std::string& sql) = 0;
    std::unique_ptr<RecordStore>
    Open(RecordStore::Access access = RecordStore::Access::kReadWrite) {
        return OpenRecordStore(Location(), access);
    }
};

class SqliteLocation : public StoreLocation {
public:
    std::string Location() const override { return path_; }
    void Execute(const std::string& sql) override { testing::ExecuteSql(path_, sql); }

private:
    TTempDir dir_;
    std::string path_ = dir_.File("records.sqlite");
};

// One cluster for the whole program, a database for each test.
TPgCluster& SharedCluster() {
    static TPgCluster cluster;
    return cluster;
}

class PostgresLocation : public StoreLocation {
public:
    std::string Location() const override { return SharedCluster().Uri(database_); }
    void Execute(const std::string& sql) override { SharedCluster().Query(database_, sql); }

private:
    std::string database_ = SharedCluster().CreateDatabase();
};

using LocationFactory = std::unique_ptr<StoreLocation> (*)();

class RecordStoreContractTest : public ::testing::TestWithParam<LocationFactory> {
protected:
    std::unique_ptr<StoreLocation> location_ = GetParam()();
    std::unique_ptr<RecordStore> store_ = location_->Open();
};

TEST_P(RecordStoreContractTest, KeepsEveryFieldInTheOrderTakenAcrossReopening) {
    const StoredRecord first = Record("07/12/2026-23:16", "012aff007b");
    const StoredRecord second =
        Record("01/01/2020-08:00", "0000ffff", "::1", "2026-12-07T22:16:04.000Z");
    EXPECT_EQ(store_->Add(std::vector{first, second}), (AddedRecords{true, true}));
    EXPECT_EQ(store_->Add(std::vector{first}), AddedRecords{false}) << "held already";
    store_.reset();

    const auto reopened = location_->Open(RecordStore::Access::kReadOnly);
    EXPECT_EQ(Listed(*reopened),
              (std::vector<std::string>{
                  "07/12/2026-23:16 012aff007b 2026-12-07 23:16 10.0.0.7 2026-12-07T22:16:03.120Z",
                  "01/01/2020-08:00 0000ffff 2020-01-01 08:00 ::1 2026-12-07T22:16:04.000Z",
              }));
}

// A record is its terminal, read time and number; when it arrived is not.
// Batches past one statement's rows show that each answer stays with its record.
TEST_P(RecordStoreContractTest, HoldsEachRecordOnceAndTellsWhichWereSkipped) {
    const StoredRecord held = Record("07/12/2026-08:00", "0000000a");
    store_->Add(std::vector{held});
    const struct {
        const char* what;
        StoredRecord record;
        bool added;
    } cases[] = {
        {"the same, arrived later",
         Record("07/12/2026-08:00", "0000000a", "10.0.0.7", "2026-12-08T09:00:00.000Z"), false},
        {"another terminal", Record("07/12/2026-08:00", "0000000a", "10.0.0.8"), true},
        {"another minute", Record("07/12/2026-08:01", "0000000a"), true},
        {"another card", Record("07/12/2026-08:00", "0000000b"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store_->Add(std::vector{c.record}), AddedRecords{c.added}) << c.what;

    std::vector<StoredRecord> batch;
    AddedRecords expected;
    for (int i = 0; i < 2500; ++i) {
        char number[11];
        std::snprintf(number, sizeof number, "%010x", i % 3 == 2 ? i - 1 : i);
        batch.push_back(Record("07/12/2026-09:00", number));
        expected.push_back(i % 3 != 2);
    }
    batch.push_back(held);
    expected.push_back(false);
    EXPECT_EQ(store_->Add(batch), expected);
    EXPECT_EQ(Listed(*store_).size(), 4u + 1667u);

    // An import skips what an upload stored, and counts only what it added.
    EXPECT_EQ(store_->AddImported("10.0.0.7",
                                  std::vector{held, Record("07/12/2026-17:00", "0000000a")}, {},
                                  {2, 56, "00000000000000aa"}),
              1u);
}

TEST_P(RecordStoreContractTest, ABatchLargerThanOneStatementIsStoredWhole) {
    const std::vector<StoredRecord> records = Batch(2500);
    store_->Add(records);
    const auto listed = Listed(*store_);
    ASSERT_EQ(listed.size(), records.size());
    EXPECT_EQ(listed.back().substr(17, 10), "00000009c3");
}

TEST_P(RecordStoreContractTest, ADayHoldsTheReadsOfThatDayByReadTime) {
    store_->Add(std::vector{
        Record("08/12/2026-00:00", "0000000a"), // the first minute of the day
        Record("07/12/2026-23:59", "0000000b"), // the day before
        Record("08/12/2026-23:59", "0000000c"), // the last minute
        Record("08/12/2026-07:30", "0000000d"),
        Record("09/12/2026-00:00", "0000000e"), // the day after
        Record("08/12/2025-07:30", "0000000f"), // a year earlier
    });
    EXPECT_EQ(OnDay(*store_, "2026-12-08"),
              (std::vector<std::string>{"08/12/2026-00:00 0000000a", "08/12/2026-07:30 0000000d",
                                        "08/12/2026-23:59 0000000c"}));
    EXPECT_TRUE(OnDay(*store_, "2026-12-10").empty());
}

TEST_P(RecordStoreContractTest, ImportMarksMoveOnlyFromWhereTheyStand) {
    EXPECT_EQ(store_->FindImportMark("door-1"), ImportMark{});
    const ImportMark first{2, 56, "00000000000000aa"};
    store_->AddImported("door-1", std::vector{Record("07/12/2026-08:00", "0000000a", "door-1")}, {},
                        first);
    EXPECT_EQ(store_->FindImportMark("door-1"), first);
    EXPECT_EQ(store_->FindImportMark("door-2"), ImportMark{});

    // A second import that read the mark before the first moved it.
    EXPECT_THROW(store_->AddImported("door-1",
                                     std::vector{Record("07/12/2026-09:00", "0000000b", "door-1")},
                                     {}, {1, 28, "00000000000000bb"}),
                 ImportConflict);
    EXPECT_EQ(store_->FindImportMark("door-1"), first);
    EXPECT_EQ(Listed(*store_).size(), 1u) << "the refused import added nothing";

    const ImportMark second{3, 84, "00000000000000cc"};
    store_->AddImported("door-1", {}, first, second);
    EXPECT_EQ(store_->FindImportMark("door-1"), second);
}

TEST_P(RecordStoreContractTest, AReadOnlyStoreRefusesToAddAndKeepsWhatIsThere) {
    store_->Add(std::vector{Record("07/12/2026-08:00", "0000000a")});
    const auto readOnly = location_->Open(RecordStore::Access::kReadOnly);
    EXPECT_THROW(readOnly->Add(std::vector{Record("07/12/2026-09:00", "0000000b")}), StoreError);
    EXPECT_THROW(readOnly->AddImported("door-1", {}, {}, {1, 1, "1"}), StoreError);
    EXPECT_EQ(Listed(*store_).size(), 1u);
}

// A database written before records were held once may hold repeats. Both
// programs that open it at once (the server and an import, say) must start,
// every row must stay, and the day report must count a repeat once.
TEST_P(RecordStoreContractTest, ADatabaseWithRepeatsFromBeforeKeepsItsRowsAndHoldsEachOnceFromNow) {
    store_.reset();
    const std::string row = "('07/12/2026-08:00', '2026-12-07 08:00', '0000000a', '10.0.0.7',"
                            " '2026-12-07T07:00:00.000Z')";
    location_->Execute("DROP INDEX attendance_once; ALTER TABLE attendance DROP COLUMN duplicate;"
                       "INSERT INTO attendance (read_time, read_at, number, terminal, received_at)"
                       " VALUES " +
                       row + "," + row + "," + row);
    auto opening = std::async(std::launch::async, [this] { return location_->Open(); });
    store_ = location_->Open();
    const std::unique_ptr<RecordStore> other = opening.get();

    EXPECT_EQ(Listed(*store_).size(), 3u);
    EXPECT_EQ(store_->Add(std::vector{Record("07/12/2026-08:00", "0000000a")}),
              AddedRecords{false});
    EXPECT_EQ(other->Add(std::vector{Record("07/12/2026-08:00", "0000000b")}), AddedRecords{true});
    const DayReport report = BuildDayReport(*store_, "2026-12-07");
    ASSERT_EQ(report.cards.size(), 2u);
    EXPECT_EQ(report.cards[0].name, "0000000a");
    EXPECT_EQ(report.cards[0].reads, 1);
    EXPECT_EQ(report.terminals[0].reads, 2);
}

TEST_P(RecordStoreContractTest, TwoWritersAtOnceLoseNothing) {
    constexpr int kEach = 200;
    const auto writer = [this](char prefix) {
        const auto store = location_->Open();
        for (int i = 0; i < kEach; ++i) {
            char number[9];
            std::snprintf(number, sizeof number, "%c%07x", prefix, i);
            store->Add(std::vector{Record("07/12/2026-08:00", number)});
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    EXPECT_EQ(Listed(*store_).size(), 2u * kEach);
}

// Two servers on one database, each sent every record (a terminal whose
// "OK" was lost sends again, and its name may lead to the other server).
TEST_P(RecordStoreContractTest, TwoWritersOfTheSameRecordsStoreEachOnce) {
    constexpr int kRecords = 200;
    std::atomic<int> stored{0};
    const auto writer = [&] {
        const auto store = location_->Open();
        for (int i = 0; i < kRecords; ++i) {
            char number[9];
            std::snprintf(number, sizeof number, "%08x", i);
            stored += store->Add(std::vector{Record("07/12/2026-08:00", number)})[0];
        }
    };
    std::thread a(writer);
    std::thread b(writer);
    a.join();
    b.join();
    EXPECT_EQ(stored, kRecords);
    EXPECT_EQ(Listed(*store_).size(), std::size_t{kRecords});
}

std::vector<std::string> HoldersOf(HolderStore& holders) {
    std::vector<std::string> lines;
    for (const CardHolder& holder : holders.Holders())
        lines.push_back(holder.card + "|" + holder.fromDay + "|" + holder.personalNumber + "|" +
                        holder.name + "|" + holder.department);
    return lines;
}

void ImportHolders(HolderStore& holders, const std::string& file, const std::string& today) {
    const std::vector<HolderLine> lines = ParseHoldersFile(file);
    holders.ChangeHolders([&](const std::vector<CardHolder>& held) {
        return AssignmentsToImport(held, lines, today);
    });
}

// A file is stored whole or not at all, names intact, also where a line is
// refused only against what the database holds.
TEST_P(RecordStoreContractTest, HoldersAreImportedWholeOrNotAtAll) {
    Database database = OpenDatabase(location_->Location(), RecordStore::Access::kReadWrite);
    ImportHolders(*database.holders,
                  "karta;jméno;číslo;oddělení\n"
                  "012aff007b;Žofie Čermáková;0042;Účtárna\n"
                  "0000ffff;Jan Novák;57;Sklad;1.3.2026\n",
                  "2026-12-10");
    const std::vector<std::string> stored = {"0000ffff|2026-03-01|57|Jan Novák|Sklad",
                                             "012aff007b||0042|Žofie Čermáková|Účtárna"};
    EXPECT_EQ(HoldersOf(*database.holders), stored);

    EXPECT_THROW(ImportHolders(*database.holders,
                               "0000aaaa;Petr Malý;58;Sklad\n"
                               "0000ffff;Jan Novák;57;Sklad\n"
                               "0000ffff;Petr Malý;58;Sklad\n",
                               "2026-12-10"),
                 HolderError);
    const Database reopened = OpenDatabase(location_->Location(), RecordStore::Access::kReadOnly);
    EXPECT_EQ(HoldersOf(*reopened.holders), stored);
}

// A card re-issued on the 9th: the 8th keeps the earlier holder. The reads
// come from the store around the days asked for: the night shift begun
// before them and ended after them, an unknown card.
TEST_P(RecordStoreContractTest, PresenceKeepsEachDaysHolder) {
    Database database = OpenDatabase(location_->Location(), RecordStore::Access::kReadWrite);
    ImportHolders(*database.holders,
                  "0000000a;Anna Dvořáková;1;;\n0000000a;Bedřich Šťastný;2;;9.12.2026\n"
                  "0000000b;Cyril Řehák;3;;\n",
                  "2026-12-10");
    database.records->Add(std::vector{
        Record("08/12/2026-08:00", "0000000a"), Record("08/12/2026-16:00", "0000000a"),
        Record("09/12/2026-07:00", "0000000a"), Record("09/12/2026-15:30", "0000000a"),
        Record("07/12/2026-22:00", "0000000b"), Record("08/12/2026-06:00", "0000000b"),
        Record("08/12/2026-22:00", "0000000b"), Record("10/12/2026-06:00", "0000000b"),
        Record("09/12/2026-22:00", "0000000b"), Record("09/12/2026-12:00", "0000ffff")});
    const auto day = [&](const char* first, const char* last) {
        std::vector<std::string> lines;
        const Presence presence = LoadPresence(*database.records, *database.holders, first, last);
        for (const PersonPresence& person : presence.people)
            for (const PersonDay& personDay : person.days)
                lines.push_back(personDay.day + " " + person.person.name + " " + personDay.arrival +
                                "-" + personDay.departure);
        for (const UnknownCardDay& card : presence.unknownCards)
            lines.push_back(card.day + " " + card.card);
        return lines;
    };
    EXPECT_EQ(day("2026-12-08", "2026-12-08"),
              (std::vector<std::string>{"2026-12-08 Anna Dvořáková 08:00-16:00",
                                        "2026-12-08 Cyril Řehák 22:00-"}));
    EXPECT_EQ(
        day("2026-12-09", "2026-12-09"),
        (std::vector<std::string>{"2026-12-09 Bedřich Šťastný 07:00-15:30",
                                  "2026-12-09 Cyril Řehák 22:00-06:00", "2026-12-09 0000ffff"}));
}

// A database that only a reader of an earlier version opened has no holders.
TEST_P(RecordStoreContractTest, ADatabaseWithoutHoldersReadsAsNoHolders) {
    store_.reset();
    location_->Execute("DROP TABLE card_holders");
    const Database database = OpenDatabase(location_->Location(), RecordStore::Access::kReadOnly);
    EXPECT_TRUE(database.holders->Holders().empty());
}

// A second add of a name replaces its hash (a new password); a reader sees
// what the writer stored; a database from before users reads as none.
TEST_P(RecordStoreContractTest, UsersAreAddedReplacedAndRemoved) {
    Database database = OpenDatabase(location_->Location(), RecordStore::Access::kReadWrite);
    EXPECT_TRUE(database.users->PutUser("zofie", "$argon2id$first"));
    EXPECT_TRUE(database.users->PutUser("anna", "$argon2id$anna"));
    EXPECT_FALSE(database.users->PutUser("zofie", "$argon2id$second")) << "replaced, not added";
    const Database reader = OpenDatabase(location_->Location(), RecordStore::Access::kReadOnly);
    EXPECT_EQ(reader.users->UserNames(), (std::vector<std::string>{"anna", "zofie"}));
    EXPECT_EQ(reader.users->PasswordHash("zofie"), "$argon2id$second");
    EXPECT_EQ(reader.users->PasswordHash("Zofie"), std::nullopt);

    EXPECT_TRUE(database.users->RemoveUser("zofie"));
    EXPECT_FALSE(database.users->RemoveUser("zofie"));
    EXPECT_EQ(reader.users->UserNames(), std::vector<std::string>{"anna"});
    EXPECT_EQ(reader.users->PasswordHash("zofie"), std::nullopt);

    store_.reset();
    database.records.reset();
    location_->Execute("DROP TABLE web_users");
    const Database old = OpenDatabase(location_->Location(), RecordStore::Access::kReadOnly);
    EXPECT_TRUE(old.users->UserNames().empty());
    EXPECT_EQ(old.users->PasswordHash("anna"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RecordStoreContractTest,
    ::testing::Values(
        +[]() -> std::unique_ptr<StoreLocation> { return std::make_unique<SqliteLocation>(); },
        +[]() -> std::unique_ptr<StoreLocation> { return std::make_unique<PostgresLocation>(); }),
    [](const ::testing::TestParamInfo<LocationFactory>& store) {
        return store.index == 0 ? "Sqlite" : "Postgres";
    });

TEST(PostgresRecordStoreTest, AnUnreachableDatabaseIsAStoreErrorThatHidesThePassword) {
    try {
        PostgresRecordStore store("postgresql://lorvent:secret@127.0.0.1:1/none");
        FAIL() << "connected to nothing";
    } catch (const StoreError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("postgresql://lorvent:***@127.0.0.1:1/none"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST(PostgresRecordStoreTest, ComesBackAfterTheDatabaseRestarts) {
    TPgCluster cluster;
    const std::string database = cluster.CreateDatabase();
    PostgresRecordStore store(cluster.Uri(database));
    store.Add(std::vector{Record("07/12/2026-08:00", "0000000a")});

    cluster.Kill();
    EXPECT_THROW(store.Add(std::vector{Record("07/12/2026-08:01", "0000000b")}), StoreError);
    cluster.Start();
    store.Add(std::vector{Record("07/12/2026-08:02", "0000000c")});

    // Restarted between two calls: the first call after it finds the old
    // connection dead before sending on it and makes a new one, so the
    // records go in rather than being refused once.
    cluster.Kill();
    cluster.Start();
    store.Add(std::vector{Record("07/12/2026-08:03", "0000000d")});
    EXPECT_EQ(cluster.Query(database, "SELECT number FROM attendance ORDER BY id"),
              (std::vector<std::string>{"0000000a", "0000000c", "0000000d"}));
}

// A batch of two statements is one transaction. When the connection ends
// after the first statement, or after the last one before COMMIT, the
// database has rolled it back: the batch must fail whole, not go on over a
// new connection that stores the rest and reports all of it stored.
TEST(PostgresRecordStoreTest, AConnectionEndingInsideABatchFailsTheWholeBatch) {
    const std::vector<StoredRecord> batch = Batch(1001);
    for (const int cutAt : {2, 3}) { // after BEGIN: INSERT, INSERT, COMMIT
        SCOPED_TRACE("cut after ready-in-transaction " + std::to_string(cutAt));
        const std::string database = SharedCluster().CreateDatabase();
        testing::TTransactionCutter cutter(SharedCluster().Port(), cutAt);
        PostgresRecordStore store(cutter.Uri(database));

        EXPECT_THROW(store.Add(batch), StoreError);
        EXPECT_EQ(SharedCluster().Query(database, "SELECT count(*) FROM attendance"),
                  std::vector<std::string>{"0"});
        const AddedRecords added = store.Add(batch);
        EXPECT_EQ(std::count(added.begin(), added.end(), true), 1001);
    }
}

TEST(RecordStoreLocationTest, PasswordsAreHiddenWhereverTheUriHasThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://kal:pw@db.site/att", "postgresql://kal:***@db.site/att"},
        {"postgres://kal@db.site/att", "postgres://kal@db.site/att"},
        {"postgresql://db.site/att?user=kal&password=pw&sslmode=require",
         "postgresql://db.site/att?user=kal&password=***&sslmode=require"},
        {"postgresql:///att?host=/run/pg", "postgresql:///att?host=/run/pg"},
        {"/var/lib/kal:pw@x.sqlite", "/var/lib/kal:pw@x.sqlite"}, // a file is not a URI
    };
    for (const auto& [uri, shown] : cases)
        EXPECT_EQ(RedactedLocation(uri), shown);
    EXPECT_TRUE(IsPostgresLocation("postgresql://x/y"));
    EXPECT_FALSE(IsPostgresLocation("postgresql.sqlite"));
}

// ---- SQLite files ----

TEST(SqliteRecordStoreTest, RefusesAFileThatIsNotADatabaseAndLeavesItAlone) {
    TTempDir dir;
    const std::string path = dir.File("notes.txt");
    const std::string content = "these are someone's notes, not a database\n";
    std::ofstream(path, std::ios::binary) << content;

    try {
        SqliteRecordStore store(path);
        FAIL() << "opened a text file as a database";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST(SqliteRecordStoreTest, ReadOnlyOpenOfAMissingDatabaseFailsWithoutCreatingIt) {
    TTempDir dir;
    const std::string path = dir.File("missing.sqlite");
    EXPECT_THROW(SqliteRecordStore(path, RecordStore::Access::kReadOnly), StoreError);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SqliteRecordStoreTest, ADatabaseFromBeforeTerminalsWereKeptGainsTheColumn) {
    TTempDir dir;
    const std::string path = dir.File("old.sqlite");
    testing::ExecuteSql(
        path,
        "CREATE TABLE attendance (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " read_time TEXT NOT NULL, read_at TEXT NOT NULL, number TEXT NOT NULL,"
        " received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));"
        "INSERT INTO attendance (read_time, read_at, number, received_at) VALUES"
        " ('07/12/2026-23:16', '2026-12-07 23:16', '012aff007b', '2026-12-07T22:16:05.000Z')");
    SqliteRecordStore store(path);
    store.Add(std::vector{Record("08/12/2026-07:00", "0000ffff")});
    EXPECT_EQ(Listed(store),
              (std::vector<std::string>{
                  "07/12/2026-23:16 012aff007b 2026-12-07 23:16  2026-12-07T22:16:05.000Z",
                  "08/12/2026-07:00 0000ffff 2026-12-08 07:00 10.0.0.7 2026-12-07T22:16:03.120Z"}));
}

} // namespace
} // namespace lorvent::server
