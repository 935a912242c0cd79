// The store on every engine the machine offers: migrations, enrolment
// rules, heartbeat write-back, host administration.
#include "server/console_store.h"
#include "server/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <thread>

#include "cloud/fleet_policy.h"
#include "server/agent_api.h"
#include "server/heartbeats.h"
#include "server/ops.h"
#include "server/schema.h"
#include "server/secrets.h"
#include "server_util.h"

namespace {

using servertest::TestDb;

// Fixture run once per engine name (GetParam() is that string, compared with "postgresql" below).
// Each test gets a migrated store and the enrol and hosts helpers, which fill in every field the
// tests leave alone.
class StoreTest : public servertest::MigratedStoreTest {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    // An ASSERT that fails inside the base SetUp only leaves that function, so this early return
    // stops the check below from running on a skipped engine or a store that failed to set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The base's migration must have applied every step in schema_migrations(), so each test
    // starts from an empty database brought fully up to date.
    ASSERT_EQ(static_cast<int>(schema_migrations().size()), applied);
  }

  // Enrols a host named `name` from `address`, through `secret` if given.
  EnrolOutcome enrol(const std::string& id, const std::string& name, const std::string& address,
                     const std::optional<std::string>& secret, std::int64_t now = 1000) {
    // The token is the hash of "tok-" plus the id; heartbeats and the token checks below rely on
    // this. Version "1.14.0" and "linux" are what a host keeps when its states never name them,
    // and `now` becomes first_seen.
    NewHost h{id, secret_hash("tok-" + id), name, address, "1.14.0", "linux", now};
    DbStatus st;
    std::optional<std::string> digest;
    // With no secret the digest stays empty, and the host goes to the default group ("no secret:
    // default group" below).
    if (secret) digest = secret_hash(*secret);
    // The DbStatus is dropped; tests judge only the outcome.
    return store.enrol_host(h, digest, &st);
  }

  // Hosts come sorted by name and judged at the current clock. A failure is reported as a
  // non-fatal expectation, so callers still get whatever was read.
  std::vector<Host> hosts() {
    std::vector<Host> out;
    EXPECT_EQ(DbStatus::ok, store.hosts({.by_name = true}, now_s(), &out));
    return out;
  }

};

TEST_P(StoreTest, MigrationsRunOnceAndRefuseANewerDatabase) {
  int applied = -1;
  std::string why;
  // The fixture already migrated this database, so a second run applies nothing and still
  // succeeds.
  EXPECT_EQ(DbStatus::ok, store.migrate(&applied, &why));
  EXPECT_EQ(0, applied);
  std::int64_t version = 0;
  ASSERT_EQ(DbStatus::ok, store.schema_version(&version, &why));
  EXPECT_EQ(store_schema_version(), version);

  // A later server's step recorded in the database.
  {
    // The braces end the lease before migrate runs, so the connection is back in the pool when the
    // store needs one.
    DbPool::Lease conn = store.pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, 'future', 0)",
                           {std::int64_t{store_schema_version() + 1}})
                    .ok());
  }
  // A recorded version one above what this server knows makes migrate refuse, and `why` gives the
  // reason.
  EXPECT_EQ(DbStatus::error, store.migrate(&applied, &why));
  EXPECT_NE(std::string::npos, why.find("newer than this server")) << why;
}

// A database of the first schema, with a host and its detections in it,
// taken up to this one: the detections are counted per hour on the way.
TEST_P(StoreTest, AnOlderDatabaseIsBroughtUpToDateWithItsRecords) {
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("a", "alpha", "10.0.0.1", std::nullopt));
  // Times 36005 and 36006 fall in hour 10 and 39600 starts hour 11, so hour 10 holds two
  // detections and hour 11 one.
  for (std::int64_t at : {3600 * 10 + 5, 3600 * 10 + 6, 3600 * 11}) {
    ASSERT_EQ(DbStatus::ok, store.add_detection({.install_id = "a", .received_at = at, .threat = "T", .path = "/p"}));
  }
  {
    DbPool::Lease conn = store.pool().acquire();
    // Drops every table, column and index added after the first schema, restores the old index
    // shapes and keeps only migration row 1. The host row and its three detections survive in
    // version-1 form.
    ASSERT_TRUE(conn->exec_script("ALTER TABLE hosts DROP COLUMN state_at; ALTER TABLE hosts DROP COLUMN protection; "
                                  "ALTER TABLE hosts DROP COLUMN protection_reason; ALTER TABLE hosts DROP COLUMN rules_version; "
                                  "ALTER TABLE hosts DROP COLUMN realtime_mode; ALTER TABLE hosts DROP COLUMN blocked; "
                                  "ALTER TABLE hosts DROP COLUMN allowed_on_timeout; "
                                  "ALTER TABLE hosts DROP COLUMN cached_decisions; "
                                  "DROP TABLE host_days; "
                                  "DROP TABLE users; DROP TABLE sessions; DROP TABLE api_tokens; "
                                  "DROP TABLE login_throttle; DROP TABLE audit_log; DROP INDEX hosts_last_seen; "
                                  "DROP TABLE commands; DROP TABLE host_quarantine; "
                                  "DROP TABLE alert_hooks; DROP TABLE alert_outbox; DROP TABLE alert_targets; "
                                  "ALTER TABLE hosts DROP COLUMN missing_alerted; "
                                  "DROP TABLE fleet_allow; DROP TABLE fleet_exclusions; "
                                  "ALTER TABLE groups DROP COLUMN heuristics; "
                                  "ALTER TABLE groups DROP COLUMN policy_version; "
                                  "DROP TABLE fleet_changes; "
                                  "DROP INDEX detections_threat; DROP INDEX hosts_name_address_seen; "
                                  "CREATE INDEX hosts_name_address ON hosts (hostname, address); "
                                  "DROP TABLE detection_hours; DROP INDEX hosts_group_seen; "
                                  "CREATE INDEX hosts_group ON hosts (group_id); "
                                  "DELETE FROM schema_migrations WHERE version > 1")
                    .ok());
  }
  int applied = 0;
  std::string why;
  ASSERT_EQ(DbStatus::ok, store.migrate(&applied, &why)) << why;
  // Every step except version 1, which stays recorded, runs again.
  EXPECT_EQ(static_cast<int>(schema_migrations().size()) - 1, applied);
  // The write succeeds only if the migration restored the columns dropped above.
  ASSERT_EQ(DbStatus::ok, store.write_states({HostState{.install_id = "a", .hostname = "alpha", .rules_version = 2,
                                                        .realtime_mode = "block", .blocked = 6,
                                                        .seen_at = 5, .order_us = 5000000}}));
  std::vector<Host> hs = hosts();
  ASSERT_EQ(1u, hs.size());
  EXPECT_EQ(5, hs[0].last_seen);
  EXPECT_EQ(2, hs[0].rules_version);
  EXPECT_STREQ("block", hs[0].mode());
  EXPECT_EQ(6, hs[0].blocked);
  std::int64_t n = 0;
  // Counting from 36006 gives 2: the detections at 36006 and 39600. The one at 36005 shares their
  // hour but is left out, so a window that starts mid-hour is not rounded to whole hours.
  ASSERT_EQ(DbStatus::ok, store.detections_since(3600 * 10 + 6, &n));
  EXPECT_EQ(2, n);
}

// Servers starting together on a new database: each step is applied once.
TEST_P(StoreTest, ConcurrentMigrationsApplyEachStepOnce) {
  // A separate empty database, so the four servers race over every step rather than finding the
  // fixture's work done.
  TestDb fresh{GetParam()};
  constexpr int kServers = 4;
  std::atomic<int> applied_total{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kServers; ++i) {
    threads.emplace_back([&] {
      // Each thread builds its own Store on the same URL, standing in for a separate server
      // process.
      Store s(fresh.url(), 1);
      int applied = 0;
      std::string why;
      if (s.migrate(&applied, &why) != DbStatus::ok) ++failures;
      applied_total += applied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // The applied counts add up to exactly the number of steps: each step was applied by one server
  // only, and none failed.
  EXPECT_EQ(static_cast<int>(schema_migrations().size()), applied_total.load());
}

TEST_P(StoreTest, EnrolmentSecretsDecideTheGroupAndHaveLimits) {
  ASSERT_EQ(DbStatus::ok, store.add_group("lab", {.realtime = false, .scan_hours = 3}, 1));
  Group lab;
  bool found = false;
  ASSERT_EQ(DbStatus::ok, store.group_by_name("lab", &lab, &found));
  ASSERT_TRUE(found);
  std::int64_t once = 0, expiring = 0, revoked = 0;
  // Going by the cases below: "once" has no expiry and one use; "soon" has no use limit and
  // expires at 2000; "gone" has neither and is revoked next.
  ASSERT_EQ(DbStatus::ok, store.add_enrolment(secret_hash("once"), "once", lab.id, 1, 0, 1, &once));
  ASSERT_EQ(DbStatus::ok, store.add_enrolment(secret_hash("soon"), "soon", lab.id, 1, 2000, 0, &expiring));
  ASSERT_EQ(DbStatus::ok, store.add_enrolment(secret_hash("gone"), "gone", lab.id, 1, 0, 0, &revoked));
  ASSERT_EQ(DbStatus::ok, store.revoke_enrolment(revoked, &found));
  EXPECT_TRUE(found);

  struct Case {
    const char* name;
    std::optional<std::string> secret;
    std::int64_t now;
    EnrolOutcome want;
  };
  // Order matters: "use limit reached" depends on "first use" having spent the secret. Each case
  // gets its own id and address ("idN", "10.0.0.N"), so only the secret and the time decide the
  // outcome.
  const Case cases[] = {
      {"first use", "once", 1000, EnrolOutcome::enrolled},
      {"use limit reached", "once", 1000, EnrolOutcome::used_up},
      {"before expiry", "soon", 1999, EnrolOutcome::enrolled},
      {"at expiry", "soon", 2000, EnrolOutcome::expired},
      {"revoked", "gone", 1000, EnrolOutcome::revoked},
      {"unknown", "nope", 1000, EnrolOutcome::unknown_secret},
      {"no secret: default group", std::nullopt, 1000, EnrolOutcome::enrolled},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(n++);
    // At 1999 "soon" still works and at 2000 it is expired, so a secret is valid only while now is
    // before its expiry.
    EXPECT_EQ(c.want, enrol("id" + k, "h", "10.0.0." + k, c.secret, c.now));
  }
  std::vector<Enrolment> es;
  ASSERT_EQ(DbStatus::ok, store.enrolments(&es));
  // The three secrets come back in the order they were added, which the index checks assume.
  // Refused attempts spend no use: "once" and "soon" show 1 each and "gone" shows 0.
  ASSERT_EQ(3u, es.size());
  EXPECT_EQ(1, es[0].uses);
  EXPECT_EQ(1, es[1].uses);
  EXPECT_EQ(0, es[2].uses);

  HostAuth auth;
  // id0 enrolled through "once", so it takes lab's settings: realtime off and 3 scan hours.
  ASSERT_EQ(DbStatus::ok, store.host_auth("id0", &auth, &found));
  ASSERT_TRUE(found);
  EXPECT_FALSE(auth.group.realtime);
  EXPECT_EQ(3, auth.group.scan_hours);
  // The stored hash matches only this host's own token.
  EXPECT_TRUE(secret_matches("tok-id0", auth.token_hash));
  EXPECT_FALSE(secret_matches("tok-id1", auth.token_hash));
  // id6 enrolled with no secret and gets the default group: realtime on and 6 scan hours.
  ASSERT_EQ(DbStatus::ok, store.host_auth("id6", &auth, &found));
  EXPECT_TRUE(auth.group.realtime);
  EXPECT_EQ(6, auth.group.scan_hours);
  // id1 was refused, so no host row exists for it.
  ASSERT_EQ(DbStatus::ok, store.host_auth("id1", &auth, &found));
  EXPECT_FALSE(found);
}

TEST_P(StoreTest, HeartbeatStatesNeverReviveOrRewindAHost) {
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("a", "alpha", "10.0.0.1", std::nullopt));
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("b", "beta", "10.0.0.2", std::nullopt));
  HostState a{.install_id = "a", .hostname = "alpha2", .address = "10.0.0.9", .version = "1.14.0",
              .platform = "linux", .sigs_version = 4, .scanned = 10, .detected = 1, .reports_dropped = 2,
              .update_state = "ok", .extra = R"({"k":1})", .seen_at = 2000, .order_us = 2000000000};
  HostState b = a;
  b.install_id = "b";
  HostState gone = a;
  gone.install_id = "never-enrolled";
  // The unknown install id is ignored without failing the batch, and no host is created for it:
  // only one host remains at the end.
  ASSERT_EQ(DbStatus::ok, store.write_states({a, b, gone}));
  // A later write carrying seen_at 1500 and scanned 1 must lose to the 2000 state already stored,
  // so scanned stays 10.
  a.seen_at = 1500;  // an older state arriving late
  a.order_us = 1500000000;
  a.scanned = 1;
  bool found = false;
  // b is forgotten between the two writes; its state in the second batch must not bring it back.
  ASSERT_EQ(DbStatus::ok, store.forget_host("b", &found));
  ASSERT_EQ(DbStatus::ok, store.write_states({a, b}));

  std::vector<Host> hs = hosts();
  ASSERT_EQ(1u, hs.size());
  EXPECT_EQ("alpha2", hs[0].hostname);
  EXPECT_EQ("10.0.0.9", hs[0].address);
  EXPECT_EQ(10, hs[0].scanned);
  EXPECT_EQ(2, hs[0].reports_dropped);
  EXPECT_EQ(2000, hs[0].last_seen);
  // first_seen is the enrol time, which the states do not move.
  EXPECT_EQ(1000, hs[0].first_seen);
  EXPECT_EQ("ok", hs[0].update_state);
  EXPECT_EQ(R"({"k":1})", hs[0].extra);
  // The online window includes its end: last seen plus kOnlineSeconds is still online, and one
  // second later is offline. Thirty days later the host reads missing.
  EXPECT_STREQ("online", hs[0].status(2000 + kOnlineSeconds));
  EXPECT_STREQ("offline", hs[0].status(2001 + kOnlineSeconds));
  EXPECT_STREQ("missing", hs[0].status(2001 + 30 * 86400));
}

// Which hosts are protected: online and their agent says so; online hosts
// whose agent says otherwise, or does not say, are not; hosts not heard
// from within the online window are not reporting. The host list filters
// by it and the dashboard counts it.
TEST_P(StoreTest, ProtectionIsWhatAnOnlineAgentSays) {
  const std::int64_t now = 100000;
  for (const char* id : {"on", "off", "silent", "gone"}) ASSERT_EQ(EnrolOutcome::enrolled, enrol(id, id, "10.0.0.1", std::nullopt));
  // Builds a state seen at `seen` seconds, with order_us the same instant in microseconds.
  auto state = [&](const char* id, const char* protection, const char* reason, std::int64_t seen) {
    return HostState{.install_id = id, .address = "10.0.0.1", .protection = protection, .protection_reason = reason,
                     .seen_at = seen, .order_us = seen * 1000000};
  };
  ASSERT_EQ(DbStatus::ok,
            store.write_states({state("on", "ACTIVE", "", now), state("off", "INACTIVE", "daemon not running", now),
                                state("silent", "", "", now), state("gone", "ACTIVE", "", now - kOnlineSeconds - 1)}));
  auto ids = [&](const char* health) {
    std::vector<Host> out;
    // The filter value is "not-reporting" with a hyphen, while health() returns "not reporting"
    // with a space; the checks rely on both spellings.
    EXPECT_EQ(DbStatus::ok, store.hosts({.health = health, .by_name = true}, now, &out));
    std::string s;
    for (const Host& h : out) s += h.install_id + "=" + h.health(now) + " ";
    return s;
  };
  EXPECT_EQ("on=protected ", ids("protected"));
  // An empty protection value from an online host counts as unprotected, the same as INACTIVE.
  EXPECT_EQ("off=unprotected silent=unprotected ", ids("unprotected"));
  EXPECT_EQ("gone=not reporting ", ids("not-reporting"));
  std::vector<Host> all = hosts();
  ASSERT_EQ(4u, all.size());
  // Sorted by name (gone, off, on, silent), index 1 is "off", whose status and reason are stored
  // as sent.
  EXPECT_EQ("INACTIVE", all[1].protection);
  EXPECT_EQ("daemon not running", all[1].protection_reason);

  ConsoleStore console(store);
  Dashboard d;
  // The dashboard counts the same three health classes as the filters above: 1, 2 and 1.
  ASSERT_EQ(DbStatus::ok, console.dashboard(now, 0, &d));
  EXPECT_EQ(1, d.protected_now);
  EXPECT_EQ(2, d.unprotected);
  EXPECT_EQ(1, d.not_reporting);
}

// The trends: detections and hosts heard from per day over the last
// kTrendDays days, oldest first, of the fleet and of one host; days past
// the window drop out, and expiry prunes what no trend shows any more.
TEST_P(StoreTest, TrendsCountPerDay) {
  // Day 20000, one hour in, so every trend window ends on day `today`.
  const std::int64_t today = 20000, now = today * 86400 + 3600;
  for (const char* id : {"a", "b"}) ASSERT_EQ(EnrolOutcome::enrolled, enrol(id, id, "10.0.0.1", std::nullopt));
  auto seen = [&](const char* id, std::int64_t day) {
    // Each state lands 60 seconds into its day.
    const std::int64_t t = day * 86400 + 60;
    return HostState{.install_id = id, .address = "10.0.0.1", .seen_at = t, .order_us = t * 1000000};
  };
  // Each state is written in a flush of its own, in time order, as heartbeats are.
  for (const HostState& s : {seen("a", today - 40), seen("a", today - 29), seen("b", today - 29), seen("a", today - 1),
                             seen("a", today - 1), seen("a", today), seen("never-enrolled", today)})
    ASSERT_EQ(DbStatus::ok, store.write_states({s}));
  for (std::int64_t day : {today - 40, today - 29, today, today}) {
    Detection d;
    d.install_id = "a";
    d.threat = "T";
    d.path = "/p";
    d.received_at = day * 86400 + 7;
    ASSERT_EQ(DbStatus::ok, store.add_detection(d));
  }
  DayCounts c;
  ASSERT_EQ(DbStatus::ok, store.reporting_days("", now, &c));
  EXPECT_EQ(today - (kTrendDays - 1), c.first_day);
  // The checks take counts[0] to be today-29 and counts[29] to be today.
  ASSERT_EQ(static_cast<std::size_t>(kTrendDays), c.counts.size());
  EXPECT_EQ(2, c.counts[0]);   // a and b
  EXPECT_EQ(1, c.counts[28]);  // a, twice
  EXPECT_EQ(1, c.counts[29]);  // a; never-enrolled does not count
  // Total 4: two hosts on today-29, one on today-1 and one today.
  EXPECT_EQ(4, std::accumulate(c.counts.begin(), c.counts.end(), std::int64_t{0}));
  ASSERT_EQ(DbStatus::ok, store.reporting_days("b", now, &c));
  // b was heard only on today-29.
  EXPECT_EQ(1, std::accumulate(c.counts.begin(), c.counts.end(), std::int64_t{0}));
  ASSERT_EQ(DbStatus::ok, store.detection_days("", now, &c));
  EXPECT_EQ(1, c.counts[0]);
  // The detections at today-29 and twice today count; the one at today-40 is outside the window,
  // giving a total of 3.
  EXPECT_EQ(2, c.counts[29]);
  EXPECT_EQ(3, std::accumulate(c.counts.begin(), c.counts.end(), std::int64_t{0}));
  ASSERT_EQ(DbStatus::ok, store.detection_days("b", now, &c));
  EXPECT_EQ(0, std::accumulate(c.counts.begin(), c.counts.end(), std::int64_t{0}));

  std::int64_t forgotten = 0;
  // Expiry also prunes host_days, and the query below checks that no day older than today -
  // kTrendDays - 1 is left, such as a's row from today-40.
  ASSERT_EQ(DbStatus::ok, store.expire_hosts(now, &forgotten));
  DbPool::Lease conn = store.pool().acquire();
  DbResult r = conn->exec("SELECT COUNT(*) FROM host_days WHERE day < $1", {today - kTrendDays - 1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(0, r.rows[0].i64(0));
}

// What one host's state holds never holds up the others': a state the
// database refuses (text that is not UTF-8, which PostgreSQL refuses; the
// parser never lets one through, this one comes around it) is dropped
// alone, in the buffer too, and sums of counters saturate.
TEST_P(StoreTest, ARefusedStateIsDroppedAloneAndCountersSaturate) {
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(EnrolOutcome::enrolled, enrol(id, id, "10.0.0.1", std::nullopt));
  // Text that is not valid UTF-8, which PostgreSQL refuses and the other engines store.
  HostState bad{.install_id = "a", .hostname = "bad\xff\xc0\xaf", .seen_at = 2000, .order_us = 2000000000};
  // b starts with reports_dropped already at the cap.
  HostState b{.install_id = "b", .hostname = "beta", .reports_dropped = kMaxCounter, .seen_at = 2000,
              .order_us = 2000000000};
  // c's version and platform stay the enrol values, and its hostname stays "c".
  HostState c{.install_id = "c", .seen_at = 2000, .order_us = 2000000000};  // says neither name nor version
  HeartbeatBuffer buffer;
  for (const HostState& s : {bad, b, c}) buffer.put(s);
  // A later order_us makes the second put a newer heartbeat for b, merged with the first in the
  // buffer.
  b.order_us += 1;
  buffer.put(b);  // the drops of two heartbeats, each at the cap
  std::size_t written = 0;
  ASSERT_EQ(DbStatus::ok, buffer.flush(store, &written));
  const bool pg = GetParam() == "postgresql";
  // `written` counts hosts, not puts: the two puts for b make one. PostgreSQL refuses a's state,
  // leaving 2; other engines store all 3.
  EXPECT_EQ(pg ? 2u : 3u, written);
  EXPECT_EQ(0u, buffer.pending());  // nothing kept to fail again

  b.order_us += 1;
  ASSERT_EQ(DbStatus::ok, store.write_states({b}));  // and once more in the database
  std::vector<Host> hs = hosts();
  ASSERT_EQ(3u, hs.size());
  std::sort(hs.begin(), hs.end(), [](const Host& x, const Host& y) { return x.install_id < y.install_id; });
  // On PostgreSQL a's state never landed, so last_seen is still the enrol time of 1000.
  EXPECT_EQ(pg ? 1000 : 2000, hs[0].last_seen);
  EXPECT_EQ("beta", hs[1].hostname);
  EXPECT_EQ(2000, hs[1].last_seen);
  // Three states, each at the cap, still sum to kMaxCounter rather than overflowing.
  EXPECT_EQ(kMaxCounter, hs[1].reports_dropped);
  EXPECT_EQ("c", hs[2].hostname);
  EXPECT_EQ("1.14.0", hs[2].version);
  EXPECT_EQ("linux", hs[2].platform);
  EXPECT_EQ(2000, hs[2].last_seen);

  if (pg) {
    std::vector<Store::Refused> refused;
    ASSERT_EQ(DbStatus::ok, store.write_states({c, bad}, &refused));
    ASSERT_EQ(1u, refused.size());
    // The index is the refused state's position in the vector passed to write_states: bad is
    // second, after c.
    EXPECT_EQ(1u, refused[0].index);
    EXPECT_NE(std::string::npos, refused[0].error.find("UTF8")) << refused[0].error;
  }
}

TEST_P(StoreTest, DuplicatesAreFlaggedAndMerged) {
  // The enrol times 100, 150 and 200 set first_seen, which orders hosts that share a name.
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("old", "web", "10.0.0.5", std::nullopt, 100));
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("other", "web", "10.0.0.6", std::nullopt, 150));
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("new", "web", "10.0.0.5", std::nullopt, 200));
  Detection d{.install_id = "old", .hostname = "web", .address = "10.0.0.5", .received_at = 120,
              .threat = "EICAR-Test-File", .path = "/tmp/x"};
  ASSERT_EQ(DbStatus::ok, store.add_detection(d));

  std::vector<Host> hs = hosts();
  ASSERT_EQ(3u, hs.size());
  EXPECT_EQ("old", hs[0].install_id);  // by name, then first seen
  EXPECT_EQ("", hs[0].duplicate_of);
  EXPECT_EQ("other", hs[1].install_id);
  EXPECT_EQ("", hs[1].duplicate_of);     // another address
  EXPECT_EQ("new", hs[2].install_id);
  EXPECT_EQ("old", hs[2].duplicate_of);  // same name and address
  bool found = false;
  // Merging a host into itself is refused and reports not found.
  ASSERT_EQ(DbStatus::ok, store.merge_hosts("old", "old", &found));
  EXPECT_FALSE(found);
  // "old" is merged into "new". The survivor keeps the name "new", takes old's first_seen of 100
  // and its detection, and is no longer flagged as a duplicate.
  ASSERT_EQ(DbStatus::ok, store.merge_hosts("old", "new", &found));
  EXPECT_TRUE(found);
  hs = hosts();
  ASSERT_EQ(2u, hs.size());
  // "new" (first seen 100) now sorts before "other" (150) under the same name.
  EXPECT_EQ("new", hs[0].install_id);
  EXPECT_EQ("", hs[0].duplicate_of);
  EXPECT_EQ(100, hs[0].first_seen);
  std::vector<Detection> ds;
  ASSERT_EQ(DbStatus::ok, store.detections({.install_id = "new"}, now_s(), &ds));
  ASSERT_EQ(1u, ds.size());
  EXPECT_EQ("/tmp/x", ds[0].path);

  // Moving to a group and expiry by the group's rule.
  ASSERT_EQ(DbStatus::ok, store.add_group("short", {.expire_days = 1}, 1));
  Group g;
  ASSERT_EQ(DbStatus::ok, store.group_by_name("short", &g, &found));
  ASSERT_EQ(DbStatus::ok, store.move_host("other", g.id, &found));
  EXPECT_TRUE(found);
  std::int64_t forgotten = 0;
  // "other" was last seen at 150, so with a 1-day rule it is still kept at 150 + 86400 and
  // forgotten one second later.
  ASSERT_EQ(DbStatus::ok, store.expire_hosts(150 + 86400, &forgotten));
  EXPECT_EQ(0, forgotten);
  ASSERT_EQ(DbStatus::ok, store.expire_hosts(151 + 86400, &forgotten));
  EXPECT_EQ(1, forgotten);
  // Only "other" was in the 1-day group; "new" stays.
  EXPECT_EQ(1u, hosts().size());
}

TEST_P(StoreTest, BrokenDatabaseIsAnErrorNotACrash) {
  {
    DbPool::Lease conn = store.pool().acquire();
    // Every later query touching hosts now fails in the database.
    ASSERT_TRUE(conn->exec_script("DROP TABLE hosts").ok());
  }
  HostAuth auth;
  // Starts true to show that a failed lookup clears `found`.
  bool found = true;
  EXPECT_NE(DbStatus::ok, store.host_auth("x", &auth, &found));
  EXPECT_FALSE(found);
  EXPECT_NE(DbStatus::ok, store.write_states({HostState{.install_id = "x", .seen_at = 1}}));
}

// The fleet policy: each change raises the version of the groups it touches;
// a heartbeat reply carries the lists only to an agent that holds another
// version, and the agent's reader takes back what the server sent.
TEST_P(StoreTest, FleetPolicyGoesOutWhenTheAgentHoldsAnotherVersion) {
  ASSERT_EQ(DbStatus::ok, store.add_group("lab", {}, 1));
  ASSERT_EQ(DbStatus::ok, store.add_group("other", {}, 1));
  Group lab, other;
  bool found = false;
  ASSERT_EQ(DbStatus::ok, store.group_by_name("lab", &lab, &found));
  ASSERT_EQ(DbStatus::ok, store.group_by_name("other", &other, &found));
  std::int64_t id = 0;
  // One secret per group, so host a joins lab and host b joins other.
  ASSERT_EQ(DbStatus::ok, store.add_enrolment(secret_hash("s-lab"), "s", lab.id, 1, 0, 0, &id));
  ASSERT_EQ(DbStatus::ok, store.add_enrolment(secret_hash("s-other"), "s", other.id, 1, 0, 0, &id));
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("a", "a", "10.0.0.1", "s-lab"));
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("b", "b", "10.0.0.2", "s-other"));

  Ops ops(store);
  const Actor admin{"tester", "", false};
  // The same 64-character digest in upper and lower case; the store treats them as one entry (the
  // "exists" case).
  const std::string digest(64, 'A'), lower(64, 'a');
  struct Case {
    const char* name;
    Role role;
    std::string group, digest, note;
    Outcome want;
  };
  // Only the admin role may add. An empty group means every group. "abc" is refused as a digest,
  // and a note with a line break is refused. The cases run in order, so "exists" relies on the
  // admin case before it.
  const Case cases[] = {
      {"a viewer", Role::viewer, "lab", digest, "", Outcome::not_allowed},
      {"an operator", Role::operator_, "lab", digest, "", Outcome::not_allowed},
      {"an admin", Role::admin, "lab", digest, "false positive", Outcome::done},
      {"the same digest in lower case", Role::admin, "lab", lower, "", Outcome::exists},
      {"the same digest for every group", Role::admin, "", lower, "", Outcome::done},
      {"no digest", Role::admin, "lab", "abc", "", Outcome::bad_value},
      {"a note with a line break", Role::admin, "lab", std::string(64, 'b'), "a\nb", Outcome::bad_value},
      {"no such group", Role::admin, "nosuch", std::string(64, 'b'), "", Outcome::no_group},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(c.want, ops.allow_add(admin, c.role, c.group, c.digest, c.note, 5, &why).outcome) << c.name;
  }
  std::string why;
  // The path is stored normalised as "/srv/cache/x" (see the exclude check below), so the second
  // spelling already exists; the relative "srv" is refused.
  ASSERT_TRUE(ops.exclude_add(admin, Role::admin, "", "/srv//cache/./x/", 5, &why).ok()) << why;
  EXPECT_EQ(Outcome::bad_value, ops.exclude_add(admin, Role::admin, "", "srv", 5, &why).outcome);
  EXPECT_EQ(Outcome::exists, ops.exclude_add(admin, Role::admin, "", "/srv/cache/x", 5, &why).outcome);

  HeartbeatBuffer buffer;
  AgentApi api(store, buffer, {});
  // Sends a heartbeat with the host's enrol token and the policy version it holds, and returns the
  // reply body. Any status other than 200 fails the test.
  auto beat = [&](const std::string& host, const std::string& held) {
    const ApiReply r = api.heartbeat(R"({"install_id":")" + host + R"(","token":"tok-)" + host +
                                         R"(","policy_version":")" + held + R"("})",
                                     "10.0.0.9", 10);
    EXPECT_EQ(200, r.status) << r.body;
    return r.body;
  };
  std::string reason;
  // Holding no version, a gets its full lists.
  std::optional<FleetPolicyLists> a = fleet_policy_parse(beat("a", "").c_str(), &reason);
  ASSERT_TRUE(a) << reason;
  // lab's entry and the every-group entry; the checks expect lab's, with its note, at index 1.
  ASSERT_EQ(2u, a->allow.size());  // the group's and every group's
  EXPECT_EQ("false positive", a->allow[1].note);
  EXPECT_EQ(std::vector<std::string>{"/srv/cache/x"}, a->exclude);
  std::optional<FleetPolicyLists> b = fleet_policy_parse(beat("b", "").c_str(), &reason);
  ASSERT_TRUE(b) << reason;
  EXPECT_EQ(1u, b->allow.size());
  EXPECT_EQ(1u, b->exclude.size());
  // Groups with different lists carry different versions.
  EXPECT_NE(a->version, b->version);
  // What the stored file holds reads back the same.
  const std::optional<FleetPolicyLists> again = fleet_policy_parse(fleet_policy_text(*a).c_str(), &reason);
  ASSERT_TRUE(again) << reason;
  EXPECT_EQ(a->version, again->version);
  EXPECT_EQ(a->exclude, again->exclude);
  ASSERT_EQ(a->allow.size(), again->allow.size());
  EXPECT_EQ(a->allow[1].digest, again->allow[1].digest);

  // Held: the version alone.
  std::string reply = beat("a", a->version);
  EXPECT_EQ(a->version, fleet_reply_version(reply.c_str()));
  EXPECT_EQ(std::string::npos, reply.find("policy_allow")) << reply;

  // A change of lab's rule reaches lab's agents only.
  GroupChange rule;
  rule.heuristics = "report";
  // Changing lab's heuristics gives lab a new version, so a gets the lists again; b still holds
  // other's current version and gets none.
  ASSERT_TRUE(ops.change_group(admin, "lab", rule, 6).ok());
  a = fleet_policy_parse(beat("a", a->version).c_str(), &reason);
  ASSERT_TRUE(a) << reason;
  EXPECT_EQ("report", a->heuristics);
  EXPECT_EQ(std::string::npos, beat("b", b->version).find("policy_allow"));

  // Removals, and a list at its bound.
  EXPECT_TRUE(ops.allow_remove(admin, Role::admin, "lab", lower, 7, &why).ok());
  EXPECT_EQ(Outcome::no_entry, ops.allow_remove(admin, Role::admin, "lab", lower, 7, &why).outcome);
  // Fills lab's own exclusions up to kMaxFleetExclusions, so the next one is refused as full.
  for (std::size_t i = 0; i < kMaxFleetExclusions; ++i) {
    ASSERT_TRUE(ops.exclude_add(admin, Role::admin, "lab", "/x" + std::to_string(i), 8, &why).ok()) << i;
  }
  EXPECT_EQ(Outcome::full, ops.exclude_add(admin, Role::admin, "lab", "/y", 8, &why).outcome);
  a = fleet_policy_parse(beat("a", a->version).c_str(), &reason);
  ASSERT_TRUE(a) << reason;
  EXPECT_EQ(1u, a->allow.size());
  // The limit applies to each group's own list: a receives lab's kMaxFleetExclusions entries plus
  // the one for every group.
  EXPECT_EQ(kMaxFleetExclusions + 1, a->exclude.size());  // and every group's
}

// The dashboard's counts of detections come from counts kept per hour:
// exact over a window that starts within an hour, the same as counting the
// detections, whichever hosts are merged or forgotten since (their
// detections stay); the latest are the last stored.
TEST_P(StoreTest, DetectionCountsPerHourMatchTheDetections) {
  // 5 hours and 1234 seconds into day 20000, so both windows start 1234 seconds after an hour
  // boundary.
  const std::int64_t now = 20000 * 86400 + 5 * 3600 + 1234;  // within an hour
  for (const char* id : {"a", "b"}) ASSERT_EQ(EnrolOutcome::enrolled, enrol(id, id, "10.0.0.1", std::nullopt));
  const std::int64_t day = now - 86400, week = now - 7 * 86400;
  // Around each window's start (in its hour, and the hours either side),
  // and later, some in the future.
  std::vector<std::int64_t> times;
  for (std::int64_t start : {day, week}) {
    // With each window starting 1234 seconds into its hour: -1235 is the last second of the hour
    // before, -1 is in the same hour just before the start, 2365 is the last second of that hour,
    // and 2366 opens the next hour.
    for (std::int64_t d : {-3601, -1235, -1, 0, 1, 2365, 2366, 3600}) times.push_back(start + d);
  }
  // One 40 days old, one an hour old, one now and one a minute in the future.
  for (std::int64_t d : {-40 * 86400, -3600, 0, 60}) times.push_back(now + d);
  for (std::size_t i = 0; i < times.size(); ++i) {
    ASSERT_EQ(DbStatus::ok, store.add_detection({.install_id = i % 2 ? "a" : "b", .received_at = times[i],
                                                 .threat = "T", .path = "/p" + std::to_string(i)}));
  }
  // The reference count: every stored detection at or after `since`, future ones included.
  auto counted = [&](std::int64_t since) {
    return std::count_if(times.begin(), times.end(), [&](std::int64_t t) { return t >= since; });
  };
  auto check = [&](const char* when) {
    // Since 0 covers everything, including the future detection.
    for (std::int64_t since : {day, week, now - 3600, std::int64_t{0}}) {
      std::int64_t n = -1;
      ASSERT_EQ(DbStatus::ok, store.detections_since(since, &n));
      EXPECT_EQ(counted(since), n) << when << ", since now - " << now - since;
    }
    Dashboard d;
    ASSERT_EQ(DbStatus::ok, ConsoleStore(store).dashboard(now, 0, &d));
    EXPECT_EQ(counted(day), d.detections_day) << when;
    EXPECT_EQ(counted(week), d.detections_week) << when;
    DayCounts c;
    ASSERT_EQ(DbStatus::ok, store.detection_days("", now, &c));
    // The trend days together must equal the detections from the start of first_day onward.
    EXPECT_EQ(counted(c.first_day * 86400), std::accumulate(c.counts.begin(), c.counts.end(), std::int64_t{0}))
        << when;
  };
  check("as stored");
  std::vector<Detection> latest;
  ASSERT_EQ(DbStatus::ok, store.latest_detections(3, &latest));
  ASSERT_EQ(3u, latest.size());
  EXPECT_EQ("/p" + std::to_string(times.size() - 1), latest[0].path);  // by when stored, not by the time it says
  EXPECT_EQ("/p" + std::to_string(times.size() - 3), latest[2].path);

  bool found = false;
  // Merging moves a's detections to b; every count must stay the same.
  ASSERT_EQ(DbStatus::ok, store.merge_hosts("a", "b", &found));
  ASSERT_TRUE(found);
  check("after a merge");
  // Forgetting b leaves its detections in place, and the counts still match.
  ASSERT_EQ(DbStatus::ok, store.forget_host("b", &found));
  ASSERT_TRUE(found);
  check("after the host is forgotten");
}

// Reports stored at once from many threads (as by several server
// processes) are each counted: none of the concurrent increments of one
// hour's count is lost.
TEST_P(StoreTest, ConcurrentDetectionsAreEachCounted) {
  ASSERT_EQ(EnrolOutcome::enrolled, enrol("a", "a", "10.0.0.1", std::nullopt));
  constexpr int kThreads = 4, kEach = 25;
  // All reports fall in one hour, so every thread increments the same hour's count.
  const std::int64_t at = 20000 * 86400 + 60;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (store.add_detection({.install_id = "a", .received_at = at, .threat = "T", .path = "/p"}) != DbStatus::ok)
          ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::int64_t n = 0;
  ASSERT_EQ(DbStatus::ok, store.detections_since(at - 30, &n));
  EXPECT_EQ(0, failed.load());
  // Of the 4 × 25 = 100 reports, every one stored must be counted.
  EXPECT_EQ(kThreads * kEach - failed.load(), n);
  std::vector<Detection> all;
  // Listing with no filter at `at` + 1 must return the same rows that the counter says exist.
  ASSERT_EQ(DbStatus::ok, store.detections({}, at + 1, &all));
  EXPECT_EQ(static_cast<std::size_t>(n), all.size());
}

// One instance per engine from servertest::engines(), each named after its engine string, which is
// what GetParam() returns in the tests.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(servertest::engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
