// The FOSSIL serial driver of a DOS door, on a POSIX terminal device. A port
// is opened non-blocking and set raw, 8 data bits, no parity, one stop bit,
// without flow control; characters are offered one at a time without waiting.
#pragma once

#include <string>

namespace platform {

// Which device stands for a FOSSIL port. This belongs to the platform, not to
// MARLOCK.CFG, whose format other tools share.
struct SerialSettings {
  // "%d" is replaced by the port number (0 for the first port); a pattern
  // without it names the same device for every port, as tests do with the
  // slave side of a pseudo-terminal.
  std::string devicePattern = "/dev/ttyS%d";
};

std::string SerialDevicePath(const SerialSettings& settings, int port);

// FOSSIL speed codes: 0 19200, 1 38400, 2 300, 3 600, 4 1200, 5 2400,
// 6 4800, 7 9600.
inline constexpr int kKeepSpeed = -1;   // any code outside 0..7 keeps the line's speed

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Driver initialisation (function 04h): opens the port's device and puts it
  // in raw mode. Closed when the device cannot be opened or is no terminal
  // that can be configured; errno tells why.
  static SerialPort Open(const SerialSettings& settings, int port);

  explicit operator bool() const { return fd_ >= 0; }

  // Set the line (function 00h) to 8 data bits, no parity, one stop bit at
  // the speed of `speedCode`. The modem-control flags (CLOCAL, HUPCL) stay as
  // the line had them: the BBS owns the line and hangs the caller up itself.
  bool SetLine(int speedCode);
  // Flow control off (function 0Fh with 0): neither RTS/CTS nor XON/XOFF.
  bool DisableFlowControl();

  // Send without waiting (function 0Bh): true when the character was taken,
  // false when the output buffer is full or the line is gone.
  bool SendChar(unsigned char c);

  // Carrier detect (function 03h, bit 7 of AL).
  bool Carrier();

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  void Close();

  int fd_ = -1;
};

}  // namespace platform
