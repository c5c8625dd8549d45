// A reader of a FIFO that takes a few bytes and goes.
#include "leaving_reader.h"

#if !defined(_WIN32)
#include "bmp_model.h"

#include <fcntl.h>
#include <unistd.h>

// Reads the FIFO on a thread until count bytes have come, the stream ends or a read fails. The
// thread writes taken without a lock, so read it through finish, which joins first.
LeavingReader::LeavingReader(const std::string& path, size_t count)
    : thread([this, path, count] {
          const int fd = open(path.c_str(), O_RDONLY);
          if (fd < 0)
              return;
          Bytes bytes(count);
          size_t got = 0;
          while (got < count) {
              const ssize_t part = read(fd, bytes.data() + got, count - got);
              if (part <= 0)
                  break;
              got += static_cast<size_t>(part);
          }
          taken = got;
          close(fd);
      }) {}

LeavingReader::~LeavingReader() {
    finish();
}

size_t LeavingReader::finish() {
    // Lets the destructor call finish again after a test has.
    if (thread.joinable())
        thread.join();
    return taken;
}

#endif
