// Door mode on a real pseudo-terminal: the test holds the master side and
// plays the caller, the gateway opens the slave side as its serial port.
#include "gateway/commands/door.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gateway/commands/driver.h"
#include "gateway/core/context.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Files

using fixture_bytes::Mbf;
using fixture_bytes::Padded;
using fixture_bytes::ReadBytes;
using fixture_bytes::Thursday;
using fixture_bytes::WriteBytes;

// PCBOARD.SYS as PCBoard writes it (128 bytes; the gateway reads 126): the
// ANSI flag at 11, the speed text at 13, the local flag at 18, the name at
// 84 and the COM port digit at 125. Everything else is filler.
struct CallerFile {
  char ansi = 'Y';
  std::string speed = "38400";
  char local = ' ';
  std::string name = "JOHN DOE";
  char port = '1';
  std::size_t size = 128;

  std::string Bytes() const {
    std::string b(128, '-');
    b[11] = ansi;
    b.replace(13, 5, Padded(speed, 5));
    b[18] = local;
    b.replace(84, 25, Padded(name, 25));
    b[125] = port;
    b.resize(size, '-');
    return b;
  }
};

// A MATRIX base holding netmail messages with the given texts ('|' is the
// PCBoard line end 0xE3), numbered from 1.
void WriteMatrix(const fs::path& messages, const std::vector<std::string>& texts) {
  std::string records, index;
  std::uint32_t number = 0;
  for (std::string text : texts) {
    for (char& c : text) {
      if (c == '|') c = '\xE3';
    }
    ++number;
    const std::uint32_t record = std::uint32_t(records.size() / 128) + 2;
    const std::size_t textRecords = text.size() / 128 + 1;
    std::string h;
    h += '*';
    h += Mbf(number);
    h += Mbf(0);
    h += char(textRecords + 1);
    h += "03-07-9214:05";
    h += Padded("BOB JONES", 25);
    h += std::string(4, '\0');
    h += std::string(6, ' ');
    h += Padded("JOHN SMITH", 25);
    h += Padded("Netmail test", 25);
    h += std::string(12, ' ');
    h += '\xE1';
    h += 'E';
    h += std::string(6, '\0');
    records += h + Padded(text, textRecords * 128);
    index += Mbf(record);
  }
  index.resize(16384, '\0');
  WriteBytes(messages, Mbf(number) + Mbf(1) + Mbf(number) + std::string(116, ' ') + records);
  WriteBytes(messages.string() + ".NDX", index);
}

// ---------------------------------------------------------------------------
// The caller's end of the line

// A pseudo-terminal pair. The gateway opens the slave by its path; the
// master is the caller.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) == 0) slave_ = name;
  }
  ~Pty() {
    HangUp();
    if (own_slave_ >= 0) ::close(own_slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return master_ >= 0 && !slave_.empty(); }
  const std::string& SlavePath() const { return slave_; }

  // The caller hangs up: the gateway's side sees the line hung up.
  void HangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // The line's speed; termios requests on the master act on the slave.
  speed_t Speed() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return ::cfgetospeed(&t);
  }
  void SetSpeed(speed_t speed) {
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfsetospeed(&t, speed);
    ::cfsetispeed(&t, speed);
    ::tcsetattr(master_, TCSANOW, &t);
  }

  // Up to `n` bytes sent by the gateway; fewer only when the line stays
  // silent for seconds (a failing test, never a normal end).
  std::string Read(std::size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;   // EIO: the gateway closed its side and all was read
      got.append(buf, std::size_t(r));
    }
    return got;
  }
  // Everything up to the gateway's close of its side.
  std::string ReadAll() { return Read(std::string::npos); }
  // Bytes that arrived without waiting.
  bool Silent() const {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Fills the line's output buffer from a slave descriptor of the test's own
  // (the same buffer the gateway writes to) until it takes no more; returns
  // how many bytes went in. The kernel moves data into the master's read
  // buffer in the background, so room may appear shortly after the first
  // refusal: fill until the line has stayed full for a while.
  std::size_t Fill() {
    own_slave_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::size_t total = 0;
    const std::string chunk(256, 'x');
    for (;;) {
      ssize_t n;
      while ((n = ::write(own_slave_, chunk.data(), chunk.size())) > 0) total += std::size_t(n);
      if (!WaitForRoom(200)) return total;
    }
  }
  // Waits until the line's output buffer takes bytes again.
  bool WaitForRoom(int milliseconds) {
    pollfd p{own_slave_, POLLOUT, 0};
    return ::poll(&p, 1, milliseconds) > 0 && (p.revents & POLLOUT);
  }

 private:
  int master_ = -1;
  int own_slave_ = -1;
  std::string slave_;
};

// A fixed clock whose waits can act, as the caller would meanwhile.
class HookEnv : public platform::FixedEnv {
 public:
  HookEnv() : FixedEnv(Thursday()) {}
  void SleepMilliseconds(int ms) override {
    FixedEnv::SleepMilliseconds(ms);
    if (onSleep) onSleep(Sleeps());
  }
  std::function<void(int)> onSleep;
};

// A console that lets the test act when a given line goes out.
class HookConsole : public platform::CapturedConsole {
 public:
  std::function<void(std::string_view)> onLine;

 protected:
  void RawOut(std::string_view bytes) override {
    CapturedConsole::RawOut(bytes);
    for (std::size_t cut; onLine && (cut = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(cut + 1)) {
      onLine(bytes.substr(0, cut));
    }
  }
};

// ---------------------------------------------------------------------------
// StartDoor on its own

class StartDoorTest : public testing::Test {
 protected:
  StartDoorTest() {
    ctx.cfg.pcboardPath = "pcb/";
    ctx.serial.devicePattern = (dir.path() / "port%d").string();
  }
  // The port device `port` stands for the test's pseudo-terminal.
  void Connect(int port) { fs::create_symlink(pty.SlavePath(), dir.path() / ("port" + std::to_string(port))); }

  testing_support::TempDir dir;
  Pty pty;
  HookEnv env;
  platform::CapturedConsole console;
  gateway::Context ctx{env, console};
};

TEST_F(StartDoorTest, CallerFileDecidesLogonPortSpeedAndName) {
  struct Row {
    const char* what;
    CallerFile file;
    int port;          // the port that must be opened; -1: none
    int result;
    bool ansi;
    std::string name;
    speed_t speed;     // the line was at 1200 before
    std::string out;
  };
  CallerFile plain;
  plain.ansi = 'N';
  auto with = [](CallerFile f, auto change) {
    change(f);
    return f;
  };
  const Row rows[] = {
      {"38400 on the first port", CallerFile{}, 0, 1, true, "JOHN DOE", B38400, ""},
      {"2400 and a blank, second port", with(plain, [](CallerFile& f) { f.speed = "2400 "; f.port = '2'; }), 1, 1,
       false, "JOHN DOE", B2400, ""},
      {"leading blanks", with(plain, [](CallerFile& f) { f.speed = "  300"; }), 0, 1, false, "JOHN DOE", B300, ""},
      {"19200", with(plain, [](CallerFile& f) { f.speed = "19200"; }), 0, 1, false, "JOHN DOE", B19200, ""},
      {"9600", with(plain, [](CallerFile& f) { f.speed = "9600"; }), 0, 1, false, "JOHN DOE", B9600, ""},
      {"speed none of the eight keeps the line's",
       with(plain, [](CallerFile& f) { f.speed = "14400"; }), 0, 1, false, "JOHN DOE", B1200, ""},
      {"speed no number keeps the line's", with(plain, [](CallerFile& f) { f.speed = "FAST!"; }), 0, 1, false,
       "JOHN DOE", B1200, ""},
      {"name of 8 and 17 blanks", with(plain, [](CallerFile& f) { f.name = "ABCDEFGH"; }), 0, 1, false, "ABCDEFGH",
       B38400, ""},
      {"name filling the field", with(plain, [](CallerFile& f) { f.name = "ABCDEFGHIJKLMNOPQRSTUVWXY"; }), 0, 1,
       false, "ABCDEFGHIJKLMNOPQRSTUVWXY", B38400, ""},
      {"'L' with a port is a local logon", with(CallerFile{}, [](CallerFile& f) { f.local = 'L'; }), -1, 0, true,
       "JOHN DOE", B1200, "LOCAL mode\n"},
      {"port '0' is a local logon", with(CallerFile{}, [](CallerFile& f) { f.port = '0'; }), -1, 0, true, "JOHN DOE",
       B1200, "LOCAL mode\n"},
      {"125 bytes is a local logon", with(CallerFile{}, [](CallerFile& f) { f.size = 125; }), -1, 0, false, "",
       B1200, "LOCAL mode\n"},
      {"empty file is a local logon", with(CallerFile{}, [](CallerFile& f) { f.size = 0; }), -1, 0, false, "",
       B1200, "LOCAL mode\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Pty line;
    ASSERT_TRUE(line.Ok());
    line.SetSpeed(B1200);
    const fs::path device = dir.path() / "port0";
    const fs::path second = dir.path() / "port1";
    fs::remove(device);
    fs::remove(second);
    if (r.port >= 0) fs::create_symlink(line.SlavePath(), dir.path() / ("port" + std::to_string(r.port)));
    WriteBytes("pcb/PCBOARD.SYS", r.file.Bytes());
    platform::CapturedConsole out;
    gateway::Context c{env, out};
    c.cfg.pcboardPath = "pcb/";
    c.serial = ctx.serial;

    EXPECT_EQ(gateway::StartDoor(c), r.result);
    EXPECT_FALSE(c.fossilFailed);   // a wrong port would have found no device
    EXPECT_EQ(c.callerAnsi, r.ansi);
    EXPECT_EQ(c.callerName, r.name);
    EXPECT_EQ(c.caller != nullptr, r.result == 1);
    if (r.result == 1) {
      EXPECT_EQ(c.doorPort, r.port);
    }
    EXPECT_EQ(line.Speed(), r.speed);
    out.Flush();
    EXPECT_EQ(out.out, r.out);
  }
}

TEST_F(StartDoorTest, EverySpeedOfTheTableReachesTheLine) {
  const std::pair<const char*, speed_t> speeds[] = {{"300", B300},     {"600", B600},     {"1200", B1200},
                                                    {"2400", B2400},   {"4800", B4800},   {"9600", B9600},
                                                    {"19200", B19200}, {"38400", B38400}};
  Connect(0);
  for (const auto& [text, speed] : speeds) {
    SCOPED_TRACE(text);
    pty.SetSpeed(B50);
    CallerFile file;
    file.speed = text;
    WriteBytes("pcb/PCBOARD.SYS", file.Bytes());
    ASSERT_EQ(gateway::StartDoor(ctx), 1);
    EXPECT_EQ(pty.Speed(), speed);
  }
}

TEST_F(StartDoorTest, LineThatCannotBeOpenedIsAFossilFailure) {
  WriteBytes("pcb/PCBOARD.SYS", CallerFile{}.Bytes());
  WriteBytes("port0", "a plain file is no terminal");
  ctx.serial.devicePattern = (dir.path() / "missing%d").string();
  EXPECT_EQ(gateway::StartDoor(ctx), 0);
  EXPECT_TRUE(ctx.fossilFailed);
  ctx.fossilFailed = false;
  ctx.serial.devicePattern = (dir.path() / "port%d").string();
  EXPECT_EQ(gateway::StartDoor(ctx), 0);
  EXPECT_TRUE(ctx.fossilFailed);
  EXPECT_EQ(ctx.caller, nullptr);
}

// Sending meets a full output buffer: the text waits 100 ms at a time while
// the carrier is there, for 600 waits at most in all.
TEST_F(StartDoorTest, FullBufferWaitsWhileTheCarrierIsThere) {
  struct Row {
    const char* what;
    int drainAtWait;    // the caller reads everything at this wait; 0: never
    bool hangUpFirst;   // the caller has hung up before the text
    bool sent;
    int waits;          // exact, or at least this many when sent
  };
  const Row rows[] = {
      {"caller reads at the third wait", 3, false, true, 3},
      {"caller never reads: the budget runs out", 0, false, false, 600},
      {"carrier gone: one wait", 0, true, false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Pty line;
    ASSERT_TRUE(line.Ok());
    fs::remove(dir.path() / "port0");
    fs::create_symlink(line.SlavePath(), dir.path() / "port0");
    WriteBytes("pcb/PCBOARD.SYS", CallerFile{}.Bytes());
    HookEnv waits;
    gateway::Context c{waits, console};
    c.cfg.pcboardPath = "pcb/";
    c.serial = ctx.serial;
    ASSERT_EQ(gateway::StartDoor(c), 1);

    const std::size_t filler = line.Fill();
    ASSERT_GT(filler, 0u);
    std::string drained;
    waits.onSleep = [&](int wait) {
      if (wait != r.drainAtWait) return;
      drained = line.Read(filler);
      ASSERT_TRUE(line.WaitForRoom(10000));
    };
    if (r.hangUpFirst) line.HangUp();

    EXPECT_EQ(c.caller->Send("abc"), r.sent);
    if (r.sent) {
      EXPECT_GE(waits.Sleeps(), r.waits);
      EXPECT_EQ(drained, std::string(filler, 'x'));
      EXPECT_EQ(line.Read(3), "abc");
    } else {
      EXPECT_EQ(waits.Sleeps(), r.waits);
    }
    EXPECT_EQ(waits.SleptMilliseconds(), 100L * waits.Sleeps());
  }
}

TEST(SerialPort, CarrierIsThereWhileTheOtherSideIsOpen) {
  Pty line;
  ASSERT_TRUE(line.Ok());
  platform::SerialSettings settings;
  settings.devicePattern = line.SlavePath();
  platform::SerialPort port = platform::SerialPort::Open(settings, 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(port.SetLine(1));
  ASSERT_TRUE(port.DisableFlowControl());
  EXPECT_TRUE(port.Carrier());
  EXPECT_TRUE(port.SendChar('\n'));
  EXPECT_EQ(line.Read(1), "\n");   // raw: no CR added
  line.HangUp();
  EXPECT_FALSE(port.Carrier());
  EXPECT_FALSE(port.SendChar('x'));
}

// ---------------------------------------------------------------------------
// Whole runs

const char* kConfig =
    "ORIGIN 2:5/2\n"
    "PCBOARD pcb\n"
    "NET_MAIL net\n"
    "LOST_MAIL lost\n"
    "MAIL mail\n"
    "PACKET out\n"
    "FRONTDOOR fd\n";

const std::string kStart = "\n\nDec 03 1992, 04:28 (Thu) EXPORT DOOR";
const std::string kExit = "\nDec 03 1992, 04:28 (Thu) Normal exit";
const std::string kEntry = "\n             ";
const std::string kNoAddress = "ERROR: Message in MATRIX has no address!!!";

class DoorRunTest : public testing::Test {
 protected:
  DoorRunTest() {
    for (const char* d : {"pcb", "net", "lost", "mail", "out", "fd"}) fs::create_directories(d);
    WriteBytes("MARLOCK.CFG", kConfig);
    // One netmail message without an address (an error), one for 2:5/3.
    WriteMatrix("net/MATRIX", {"No address at all", "(2:5/3)|Hi"});
    WriteBytes("lost/LOST", Mbf(0) + Mbf(0) + Mbf(0) + std::string(116, ' '));
    WriteBytes("lost/LOST.NDX", std::string(16384, '\0'));
    serial.devicePattern = pty.SlavePath();
  }

  int Run(std::vector<std::string> args = {"EXPORT", "DOOR"}) {
    const int status = gateway::RunMarlock(args, env, console, serial);
    console.Flush();
    return status;
  }
  std::string Log() { return ReadBytes("MARLOCK.LOG"); }
  // The stored message's log entry, with its size as written.
  std::string NetmailEntry() { return "Net_mail : 1.MSG to 2:5/3.0 (" + std::to_string(fs::file_size("mail/1.MSG")) + " bytes)"; }

  testing_support::TempDir dir;
  Pty pty;
  HookEnv env;
  HookConsole console;
  platform::SerialSettings serial;
};

TEST_F(DoorRunTest, CallerReceivesBannerLogErrorsAndExitLine) {
  struct Row {
    char ansi;
    bool bellOff;
    std::string banner;
    std::string errorEnd;
  };
  const Row rows[] = {
      {'Y', false, "\x1b[1m\r\nMarlock 1.3\x1b[0m", "\n\a"},
      {'N', true, "\r\nMarlock 1.3", "\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ansi);
    Pty line;
    ASSERT_TRUE(line.Ok());
    serial.devicePattern = line.SlavePath();
    fs::remove("MARLOCK.LOG");
    fs::remove_all("mail");
    fs::create_directories("mail");
    fs::remove("MARLOCK.CNF");
    console.err.clear();
    WriteBytes("MARLOCK.CFG", std::string(kConfig) + (r.bellOff ? "BELL OFF\n" : ""));
    CallerFile caller;
    caller.ansi = r.ansi;
    WriteBytes("pcb/PCBOARD.SYS", caller.Bytes());

    ASSERT_EQ(Run(), 0) << console.err;
    const std::string received = line.ReadAll();
    // Each log entry reaches the caller as it reaches the log, its line feed
    // and blanks included, then a CR.
    EXPECT_EQ(received, r.banner + " - Fido to PCBoard mail converter\r" +
                            kEntry + "\rUser     : JOHN DOE" +
                            kEntry + "\r" + kNoAddress + r.errorEnd +
                            kEntry + "\r" + NetmailEntry() +
                            "\r" + kExit + "\n\r\n\r");
    EXPECT_EQ(Log(), kStart + kEntry + "User     : JOHN DOE" + kEntry + kNoAddress + kEntry + NetmailEntry() + kExit);
    EXPECT_EQ(console.err, kNoAddress + r.errorEnd);
  }
}

TEST_F(DoorRunTest, HangUpInTheMiddleEndsDoorModeAndTheRunGoesOn) {
  WriteBytes("pcb/PCBOARD.SYS", CallerFile{}.Bytes());
  const std::string beforeExport = "\x1b[1m\r\nMarlock 1.3\x1b[0m - Fido to PCBoard mail converter\r" + kEntry +
                                   "\rUser     : JOHN DOE";
  std::string received;
  console.onLine = [&](std::string_view line) {
    if (line != "Export...") return;
    received = pty.Read(beforeExport.size());
    pty.HangUp();
  };
  ASSERT_EQ(Run(), 0) << console.err;
  EXPECT_EQ(received, beforeExport);
  // The first text after the hang-up met the dead line once and gave up.
  EXPECT_EQ(env.Sleeps(), 1);
  EXPECT_EQ(Log(), kStart + kEntry + "User     : JOHN DOE" + kEntry + kNoAddress + kEntry + NetmailEntry() + kExit);
  EXPECT_EQ(console.err, kNoAddress + "\n\a");
  EXPECT_TRUE(fs::exists("MARLOCK.CNF"));
}

TEST_F(DoorRunTest, WithoutACallerTheRunStaysLocal) {
  struct Row {
    const char* what;
    CallerFile file;
    std::string pattern;   // empty: the test's pseudo-terminal
    std::string out;       // what stdout starts with
    std::string err;
    std::string logEntry;  // the entry before the stored message's
  };
  const std::string noFossil = "Unable to initialize Fossil driver! LOCAL mode.";
  CallerFile local;
  local.local = 'L';
  CallerFile shortFile;
  shortFile.size = 100;
  const std::string banner = "\nMarlock 1.3 - Fido to PCBoard mail converter\n";
  const Row rows[] = {
      {"no such device", CallerFile{}, (dir.path() / "ttyS%d").string(), banner, noFossil + "\n\a" + kNoAddress + "\n\a",
       kEntry + noFossil},
      {"device is no terminal", CallerFile{}, (dir.path() / "MARLOCK.CFG").string(), banner,
       noFossil + "\n\a" + kNoAddress + "\n\a", kEntry + noFossil},
      {"local logon", local, "", "LOCAL mode\n" + banner, kNoAddress + "\n\a", ""},
      {"short PCBOARD.SYS", shortFile, "", "LOCAL mode\n" + banner, kNoAddress + "\n\a", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove("MARLOCK.LOG");
    fs::remove_all("mail");
    fs::create_directories("mail");
    fs::remove("MARLOCK.CNF");   // MATRIX is exported from its start again
    console.out.clear();
    console.err.clear();
    serial.devicePattern = r.pattern.empty() ? pty.SlavePath() : r.pattern;
    WriteBytes("pcb/PCBOARD.SYS", r.file.Bytes());
    ASSERT_EQ(Run(), 0) << console.err;
    EXPECT_EQ(console.out.substr(0, r.out.size()), r.out);
    EXPECT_EQ(console.err, r.err);
    EXPECT_EQ(Log(), kStart + r.logEntry + kEntry + kNoAddress + kEntry + NetmailEntry() + kExit);
    EXPECT_TRUE(pty.Silent());
  }
}

TEST_F(DoorRunTest, MissingCallerFileEndsTheRun) {
  ASSERT_EQ(Run(), 1);
  EXPECT_EQ(console.err, "Cannot open pcb/PCBOARD.SYS\n\a: No such file or directory\n");
  EXPECT_EQ(Log(), kStart + kEntry + "Cannot open pcb/PCBOARD.SYS");
}

}  // namespace
