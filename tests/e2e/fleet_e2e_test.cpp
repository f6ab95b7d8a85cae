// Stations sharing one record server: a throwaway PostgreSQL cluster, quillon-devsim fixtures and
// quillon-cli station processes; the server stopped hard, an answer lost after a commit, a
// station killed mid-unit. What arrived is read back with the server's own psql.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "station_harness.h"
#include "testing/pg_cluster.h"

namespace quillon {
namespace {

using testing::PgCluster;

// A TCP forwarder between the stations and the server that cuts the connection instead of
// passing on the answer to every other COMMIT: the server has committed, the station never
// learns it.
class CommitCutter {
 public:
  explicit CommitCutter(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 16);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~CommitCutter() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int cut() const { return cut_.load(); }

 private:
  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One connection at a time (a station keeps one).
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      const int server = Connect(server_port_);
      if (client >= 0 && server >= 0) Shuttle(client, server, stop);
      if (client >= 0) ::close(client);
      if (server >= 0) ::close(server);
    }
  }

  // Bytes both ways; the server's messages (a type byte and a length) are passed on whole.
  void Shuttle(int client, int server, std::stop_token& stop) {
    std::string from_server;
    char buffer[65536];
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      if (fds[0].revents != 0) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0 || ::send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        from_server.append(buffer, static_cast<std::size_t>(got));
        while (from_server.size() >= 5) {
          const auto length = (std::uint32_t{static_cast<std::uint8_t>(from_server[1])} << 24) |
                              (std::uint32_t{static_cast<std::uint8_t>(from_server[2])} << 16) |
                              (std::uint32_t{static_cast<std::uint8_t>(from_server[3])} << 8) |
                              static_cast<std::uint8_t>(from_server[4]);
          if (from_server.size() < length + 1) break;
          const std::string message = from_server.substr(0, length + 1);
          from_server.erase(0, length + 1);
          if (message[0] == 'C' && message.compare(5, 6, "COMMIT") == 0 && ++commits_ % 2 == 1) {
            ++cut_;
            return;
          }
          if (::send(client, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) return;
        }
      }
    }
  }

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  int commits_ = 0;
  std::atomic<int> cut_{0};
  std::jthread thread_;
};

class FleetE2eTest : public StationHarness {
 protected:
  void SetUp() override {
    StationHarness::SetUp();
    ASSERT_TRUE(pg_.ok()) << pg_.error();
    ASSERT_EQ(Cli({"fleet", "init", pg_.Url()}), 0);
  }

  std::string Record(const std::string& name) const { return (dir_.path() / (name + ".db")).string(); }

  // A station of its own (its own records and name) on the fleet.
  pid_t StartFleetStation(const std::string& name, std::vector<std::string> extra, const std::string& url = "") {
    extra.insert(extra.end(), {"--fleet", url.empty() ? pg_.Url() : url, "--station-name", name});
    return StartStation(extra, name, Record(name));
  }

  PgCluster pg_;
};

TEST_F(FleetE2eTest, TwoStationsOnTwoDatabasesNeverStampTheSameNumber) {
  const pid_t fixtures[] = {StartFixture("a1", {"--boards", "2"}), StartFixture("a2", {"--boards", "2"}),
                            StartFixture("b1", {"--boards", "2"}), StartFixture("b2", {"--boards", "2"})};
  const std::vector<std::string> stamp{"--units", "4", "--serial-number", "0x3FF00:be32", "--first-serial", "1000",
                                       "--lease", "3"};
  auto with = [&stamp](std::vector<std::string> ports) {
    ports.insert(ports.end(), stamp.begin(), stamp.end());
    return ports;
  };
  const pid_t a = StartFleetStation("line-a", with({"--port", Port("a1"), "--port", Port("a2")}));
  const pid_t b = StartFleetStation("line-b", with({"--port", Port("b1"), "--port", Port("b2")}));
  EXPECT_EQ(Wait(a), 0) << ReadFileBytes(dir_.path() / "line-a.err");
  EXPECT_EQ(Wait(b), 0) << ReadFileBytes(dir_.path() / "line-b.err");
  for (const pid_t fixture : fixtures) EXPECT_EQ(Finish(fixture), 0);

  // Eight rows, once each, eight numbers, each on exactly one board's flash.
  EXPECT_EQ(pg_.Psql("SELECT count(*), count(DISTINCT (station_uuid, local_id)), count(DISTINCT serial_value), "
                     "sum(ok), count(DISTINCT station) FROM units"),
            "8|8|8|8|2\n");
  std::set<std::string> in_fleet;
  std::istringstream serials(pg_.Psql("SELECT serial_number FROM units"));
  for (std::string serial; std::getline(serials, serial);) in_fleet.insert(serial);
  std::set<std::string> on_boards;
  for (const char* fixture : {"a1", "a2", "b1", "b2"}) {
    for (int board = 1; board <= 2; ++board) {
      on_boards.insert(std::to_string(StampAt(ReadFileBytes(dir_.path() / (std::string(fixture) + ".bin." + std::to_string(board))))));
    }
  }
  EXPECT_EQ(on_boards, in_fleet);
  // Every number the counter gave is accounted for: issued, or abandoned when a station ended.
  const std::string next = pg_.Psql("SELECT next - 1 FROM serial_counters WHERE name = 'default'");
  ASSERT_EQ(Cli({"fleet", "numbers", pg_.Url(), "--from", "1000", "--to", next.substr(0, next.find('\n')), "--json"}), 0);
  std::istringstream fates(Output());
  int issued = 0, abandoned = 0, other = 0;
  for (std::string line; std::getline(fates, line);) {
    const auto fate = nlohmann::json::parse(line);
    (fate["state"] == "issued" ? issued : fate["state"] == "abandoned" ? abandoned : other)++;
    EXPECT_FALSE(fate["station"].get<std::string>().empty()) << line;
  }
  EXPECT_EQ(issued, 8);
  EXPECT_EQ(other, 0) << Output();
  EXPECT_EQ(issued + abandoned, std::stoi(next) - 999);

  ASSERT_EQ(Cli({"fleet", "status", pg_.Url(), "--json"}), 0);
  const auto status = nlohmann::json::parse(Output());
  EXPECT_EQ(status["units"], 8);
  EXPECT_EQ(status["stations"].size(), 2u);
  EXPECT_TRUE(status["leases"].empty()) << "a station's end left a lease open";
  ASSERT_EQ(Cli({"history", "--fleet", pg_.Url(), "--station", "line-b", "--csv"}), 0);
  const std::string csv = Output();
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5) << csv;
  // A port by the last part of its path, across the stations.
  ASSERT_EQ(Cli({"history", "--fleet", pg_.Url(), "--port", "a1", "--json"}), 0);
  const std::string a1 = Output();
  EXPECT_EQ(std::count(a1.begin(), a1.end(), '\n'), 2) << a1;
}

TEST_F(FleetE2eTest, APoolInTheFleetGivesEachValueToOneBoardAcrossStations) {
  {
    std::ofstream list(dir_.path() / "macs.csv", std::ios::binary);
    list << "mac\n";
    for (int i = 1; i <= 10; ++i) list << "02:00:00:00:02:0" << (i - 1) << "\n";
  }
  ASSERT_EQ(Cli({"pool", "import", "mac", (dir_.path() / "macs.csv").string(), "--column", "mac", "--fleet", pg_.Url()}), 0)
      << ReadFileBytes(dir_.path() / "tool.err");
  const pid_t fixtures[] = {StartFixture("a1", {"--boards", "2"}), StartFixture("b1", {"--boards", "2"})};
  const std::vector<std::string> pool{"--units", "2", "--pool", "mac", "--pool-at", "0x3FF10:mac", "--lease", "3"};
  auto with = [&pool](std::vector<std::string> ports) {
    ports.insert(ports.end(), pool.begin(), pool.end());
    return ports;
  };
  const pid_t a = StartFleetStation("line-a", with({"--port", Port("a1")}));
  const pid_t b = StartFleetStation("line-b", with({"--port", Port("b1")}));
  EXPECT_EQ(Wait(a), 0) << ReadFileBytes(dir_.path() / "line-a.err");
  EXPECT_EQ(Wait(b), 0) << ReadFileBytes(dir_.path() / "line-b.err");
  for (const pid_t fixture : fixtures) EXPECT_EQ(Finish(fixture), 0);

  // Four boards, four values, each on its own board and in its own row; the rest free again.
  std::set<std::string> on_boards;
  for (const char* fixture : {"a1", "b1"}) {
    for (int board = 1; board <= 2; ++board) {
      const std::string flash = ReadFileBytes(dir_.path() / (std::string(fixture) + ".bin." + std::to_string(board)));
      char mac[18];
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<std::uint8_t>(flash[0x3FF10]),
                    static_cast<std::uint8_t>(flash[0x3FF11]), static_cast<std::uint8_t>(flash[0x3FF12]),
                    static_cast<std::uint8_t>(flash[0x3FF13]), static_cast<std::uint8_t>(flash[0x3FF14]),
                    static_cast<std::uint8_t>(flash[0x3FF15]));
      on_boards.insert(mac);
    }
  }
  std::set<std::string> in_fleet;
  std::istringstream values(pg_.Psql("SELECT v.value FROM unit_values v JOIN units u ON u.id = v.unit_id WHERE u.ok = 1"));
  for (std::string value; std::getline(values, value);) in_fleet.insert(value);
  EXPECT_EQ(on_boards.size(), 4u);
  EXPECT_EQ(on_boards, in_fleet);
  ASSERT_EQ(Cli({"pool", "status", "mac", "--json", "--fleet", pg_.Url()}), 0);
  EXPECT_EQ(nlohmann::json::parse(Output()), nlohmann::json::parse(R"({"free": 6, "issued": 4, "spent": 0})"));
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM pool_values WHERE state = 'leased'"), "0\n");
  ASSERT_EQ(Cli({"history", "--fleet", pg_.Url(), "--json", "--limit", "1"}), 0);
  EXPECT_TRUE(nlohmann::json::parse(Output()).at("values").contains("mac")) << Output();

  // The fleet's pool used up: the next station stops at its first board with exit 22.
  ASSERT_EQ(pg_.Psql("UPDATE pool_values SET state = 'spent' WHERE state = 'free'"), "");
  const pid_t c1 = StartFixture("c1", {"--boards", "1"});
  EXPECT_EQ(Wait(StartFleetStation("line-c", with({"--port", Port("c1")}))), 22) << ReadFileBytes(dir_.path() / "line-c.err");
  EXPECT_NE(ReadFileBytes(dir_.path() / "line-c.err").find("the pool mac is empty"), std::string::npos);
  Stop(c1);
}

TEST_F(FleetE2eTest, AnOlderSchemaIsRefusedUntilInitBringsItUpToDate) {
  // The fleet as the first version made it.
  pg_.Psql("DROP TABLE unit_values, pool_leases, pool_values; ALTER TABLE units DROP COLUMN scanned; "
           "UPDATE quillon_schema SET version = 1");
  EXPECT_EQ(Cli({"fleet", "status", pg_.Url()}), 1);
  EXPECT_NE(ReadFileBytes(dir_.path() / "tool.err").find("older than this quillon-cli's (2): run quillon-cli fleet init"),
            std::string::npos)
      << ReadFileBytes(dir_.path() / "tool.err");
  ASSERT_EQ(Cli({"fleet", "init", pg_.Url()}), 0);
  EXPECT_NE(Output().find("upgraded from schema 1 to 2"), std::string::npos) << Output();
  const pid_t fa = StartFixture("fa", {"--boards", "1"});
  EXPECT_EQ(Wait(StartFleetStation("line-a", {"--port", Port("fa"), "--units", "1"})), 0)
      << ReadFileBytes(dir_.path() / "line-a.err");
  Finish(fa);
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM units"), "1\n");
}

TEST_F(FleetE2eTest, TheServerStoppedHardMidRunLosesAndDoublesNothing) {
  const pid_t fa = StartFixture("fa", {"--boards", "2"});
  const pid_t fb = StartFixture("fb", {"--boards", "2"});
  const pid_t station = StartFleetStation("line", {"--port", Port("fa"), "--port", Port("fb"), "--units", "4",
                                                   "--serial-number", "0x3FF00:be32", "--lease", "10"});
  ASSERT_TRUE(AwaitEvent("line", [](const auto& e) { return Is(e, "result"); }));
  ASSERT_TRUE(pg_.Stop("immediate"));
  ASSERT_TRUE(AwaitEvent("line", [](const auto& e) { return Is(e, "result"); }, 3));
  ASSERT_TRUE(pg_.Start());
  EXPECT_EQ(Wait(station), 0) << ReadFileBytes(dir_.path() / "line.err");
  EXPECT_EQ(Finish(fa), 0);
  EXPECT_EQ(Finish(fb), 0);
  EXPECT_TRUE(AwaitEvent("line", [](const auto& e) { return Is(e, "record_server") && e["connected"] == false; }));
  EXPECT_EQ(pg_.Psql("SELECT count(*), count(DISTINCT local_id), count(DISTINCT serial_value), sum(ok) FROM units"),
            "4|4|4|4\n");
}

TEST_F(FleetE2eTest, ALeaseUsedUpWhileTheServerIsAwayHoldsTheNextBoardUntilItIsBack) {
  // A lease of two: the next one is taken when it is used up, by then the server is away.
  const pid_t fa = StartFixture("fa", {"--boards", "3"});
  const pid_t station = StartFleetStation("line", {"--port", Port("fa"), "--units", "3", "--serial-number",
                                                   "0x3FF00:be32", "--first-serial", "500", "--lease", "2"});
  ASSERT_TRUE(AwaitEvent("line", [](const auto& e) { return Is(e, "board"); }));
  ASSERT_TRUE(pg_.Stop("immediate"));
  ASSERT_TRUE(AwaitEvent("line", [](const auto& e) { return Is(e, "waiting") && e.value("record_server", false); }));
  // Nothing reaches the third board while the server is away.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "fa.bin.3"));
  int boards = 0;
  bool said = false;
  for (const auto& e : Events("line")) {
    boards += Is(e, "board");
    said = said || (Is(e, "record_server") && e["waiting_for_server"] == true &&
                    e["text"].get<std::string>().find("waiting for the record server") != std::string::npos);
  }
  EXPECT_EQ(boards, 2);
  EXPECT_TRUE(said);
  ASSERT_TRUE(pg_.Start());
  EXPECT_EQ(Wait(station), 0) << ReadFileBytes(dir_.path() / "line.err");
  EXPECT_EQ(Finish(fa), 0);
  EXPECT_EQ(pg_.Psql("SELECT count(*), min(serial_value), max(serial_value), count(DISTINCT serial_value) FROM units"),
            "3|500|502|3\n");
}

TEST_F(FleetE2eTest, AnAnswerLostAfterTheCommitDuplicatesNeitherARowNorALease) {
  CommitCutter cutter(pg_.port());
  const std::string url = "postgresql://quillon@127.0.0.1:" + std::to_string(cutter.port()) +
                          "/postgres?sslmode=disable&gssencmode=disable";
  const pid_t fa = StartFixture("fa", {"--boards", "3"});
  const pid_t station = StartFleetStation(
      "line", {"--port", Port("fa"), "--units", "3", "--serial-number", "0x3FF00:be32", "--lease", "1"}, url);
  EXPECT_EQ(Wait(station), 0) << ReadFileBytes(dir_.path() / "line.err");
  EXPECT_EQ(Finish(fa), 0);
  EXPECT_GE(cutter.cut(), 2) << "the forwarder cut too few answers to prove anything";
  EXPECT_EQ(pg_.Psql("SELECT count(*), count(DISTINCT local_id), count(DISTINCT serial_value) FROM units"), "3|3|3\n");
  // The fleet gave exactly the leases the station holds: a retry never made another.
  const auto local = RunShell("test \"$(sqlite3 '" + Record("line") + "' 'SELECT count(*) FROM leases')\" = \"" +
                              pg_.Psql("SELECT count(*) FROM leases").substr(0, 1) + "\"");
  EXPECT_EQ(local, 0) << pg_.Psql("SELECT id, first, last, request_key FROM leases");
  EXPECT_EQ(pg_.Psql("SELECT count(*) FROM leases WHERE closed IS NULL"), "0\n");
}

TEST_F(FleetE2eTest, AStationKilledMidUnitSendsThatRowAsIncompleteOnItsNextStart) {
  ASSERT_TRUE(pg_.Stop("immediate"));
  const pid_t fa = StartFixture("fa", {"--boards", "2"});
  const pid_t killed = StartFleetStation("line", {"--port", Port("fa"), "--units", "2"});
  ASSERT_TRUE(AwaitEvent("line", [](const auto& e) { return Is(e, "progress"); }));
  ::kill(killed, SIGKILL);
  Wait(killed);
  ASSERT_TRUE(pg_.Start());
  // The next start (the second board waits on the fixture once the first is taken off).
  const pid_t again = StartFleetStation("line", {"--port", Port("fa"), "--units", "1"});
  EXPECT_EQ(Wait(again), 0) << ReadFileBytes(dir_.path() / "line.err");
  ::kill(fa, SIGTERM);
  Wait(fa);
  ASSERT_EQ(Cli({"history", "--fleet", pg_.Url(), "--json"}), 0);
  std::vector<std::string> results;
  std::istringstream rows(Output());
  for (std::string line; std::getline(rows, line);) results.push_back(nlohmann::json::parse(line)["result"].dump());
  EXPECT_EQ(results, (std::vector<std::string>{"205", "\"INCOMPLETE\""}));
}

TEST_F(FleetE2eTest, TheSchemaIsMadeOnceNameClashesAreSaidANewerSchemaIsRefusedAndPasswordsAreNeverShown) {
  ASSERT_EQ(Cli({"fleet", "init", pg_.SocketUrl()}), 0);
  EXPECT_NE(Output().find("up to date"), std::string::npos) << Output();
  // Two stations of one name (two PCs set up alike): both kept, the clash said.
  pg_.Psql("INSERT INTO stations (uuid, name) VALUES ('u-1', 'line-1'), ('u-2', 'line-1'), ('u-3', 'line-2')");
  ASSERT_EQ(Cli({"fleet", "status", pg_.Url()}), 0);
  const std::string warned = ReadFileBytes(dir_.path() / "tool.err");
  EXPECT_NE(warned.find("several stations are named \"line-1\""), std::string::npos) << warned;
  EXPECT_EQ(warned.find("line-2"), std::string::npos) << warned;
  pg_.Psql("UPDATE quillon_schema SET version = 99");
  EXPECT_EQ(Cli({"fleet", "status", pg_.Url()}), 1);
  EXPECT_NE(ReadFileBytes(dir_.path() / "tool.err").find("newer than this quillon-cli knows"), std::string::npos);
  const std::string closed = "postgresql://quillon:s3cret-word@127.0.0.1:" + std::to_string(testing::FreePort()) + "/x";
  EXPECT_EQ(Cli({"fleet", "status", closed}), 1);
  EXPECT_EQ(Cli({"fleet", "status", "host=127.0.0.1 password=s3cret-word = port"}, "bad"), 1);
  for (const char* out : {"tool", "bad"}) {
    const std::string said = ReadFileBytes(dir_.path() / (std::string(out) + ".err"));
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace quillon
