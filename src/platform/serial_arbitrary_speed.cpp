// The kernel's own termios structure is needed here, so this file must not see <termios.h>
// (nor serial_device.h, which includes it); the one declaration it implements is repeated.
#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace platform {

int set_arbitrary_speed(int fd, uint32_t speed);

int set_arbitrary_speed(int fd, uint32_t speed) {
#if defined(__linux__)
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return errno;
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = speed;
    settings.c_ospeed = speed;
    return ioctl(fd, TCSETS2, &settings) == 0 ? 0 : errno;
#else
    (void)fd;
    (void)speed;
    return EINVAL; // no arbitrary-speed interface known on this host
#endif
}

} // namespace platform
