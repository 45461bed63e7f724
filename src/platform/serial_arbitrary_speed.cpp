// The kernel's own termios structure is needed here, so this file must not see <termios.h>
// (nor serial_device.h, which includes it); the one declaration it implements is repeated.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace platform {

bool set_arbitrary_speed(int fd, uint32_t speed, std::string& error);

bool set_arbitrary_speed(int fd, uint32_t speed, std::string& error) {
#if defined(__linux__)
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) == 0) {
        settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
        settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        settings.c_ispeed = speed;
        settings.c_ospeed = speed;
        if (ioctl(fd, TCSETS2, &settings) == 0) return true;
    }
    error = std::strerror(errno);
#else
    (void)fd;
    (void)speed;
    error = std::strerror(EINVAL); // no arbitrary-speed interface known on this host
#endif
    return false;
}

} // namespace platform
