// The kernel's own termios structure is needed here, so this file must not see <termios.h>
// (nor serial_device.h, which includes it, and declares the function defined here).
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform {

bool set_arbitrary_speed(int fd, uint32_t speed, std::string& error) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) == 0) {
        settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
        settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        settings.c_ispeed = speed;
        settings.c_ospeed = speed;
        if (ioctl(fd, TCSETS2, &settings) == 0) return true;
    }
    error = std::strerror(errno);
    return false;
}

} // namespace platform
