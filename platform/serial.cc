#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

speed_t SpeedOfCode(int code) {
  static constexpr speed_t kSpeeds[8] = {B19200, B38400, B300, B600, B1200, B2400, B4800, B9600};
  return kSpeeds[code];
}

}  // namespace

std::string SerialDevicePath(const SerialSettings& settings, int port) {
  // Replaced as text, never handed to printf: the pattern is data.
  std::string path = settings.devicePattern;
  std::size_t at = path.find("%d");
  if (at != std::string::npos) path.replace(at, 2, std::to_string(port));
  return path;
}

SerialPort::~SerialPort() { Close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SerialPort::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SerialPort SerialPort::Open(const SerialSettings& settings, int port) {
  // O_NOCTTY: a door must not become the line's controlling process.
  int fd = ::open(SerialDevicePath(settings, port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SerialPort();
  SerialPort line(fd);
  termios t;
  bool configured = ::tcgetattr(fd, &t) == 0;   // ENOTTY: no terminal at all
  if (configured) {
    // Bytes go out as given: no output processing, no echo, no line editing.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    configured = ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  if (!configured) {
    int error = errno;
    line.Close();
    errno = error;
  }
  return line;
}

bool SerialPort::SetLine(int speedCode) {
  termios t;
  if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return false;
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD;
  if (speedCode >= 0 && speedCode < 8) {
    if (::cfsetospeed(&t, SpeedOfCode(speedCode)) != 0 || ::cfsetispeed(&t, SpeedOfCode(speedCode)) != 0)
      return false;
  }
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool SerialPort::DisableFlowControl() {
  termios t;
  if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return false;
  t.c_cflag &= ~tcflag_t(CRTSCTS);
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool SerialPort::SendChar(unsigned char c) {
  if (fd_ < 0) return false;
  for (;;) {
    ssize_t n = ::write(fd_, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;   // EAGAIN: the buffer is full; EIO: the line was hung up
  }
}

bool SerialPort::Carrier() {
  if (fd_ < 0) return false;
  // A hung-up line reports POLLHUP, whatever kind of device it is. On Linux
  // that is also how a pseudo-terminal's slave learns that its master has
  // been closed (writes then fail with EIO and reads return 0).
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) == 0) return (lines & TIOCM_CAR) != 0;
  if (errno == EIO) return false;   // hung up
  // No modem lines (a pseudo-terminal answers ENOTTY): the carrier is there
  // while the other side is open, which the poll above has shown.
  return true;
}

}  // namespace platform
