// A serial device or pty as a host line's link, reopened by its path after it goes away (a USB
// adapter unplugged, a cable's pty closed) and given again what the UART programmed.
#include <optional>
#include <string>
#include <utility>

#include "backends/host_process.h"
#include "backends/line_link.h"
#include "virtual_pc/clock.h"

namespace platform {
namespace {

class DeviceLink final : public LineLink {
public:
    DeviceLink(std::string path, SerialDevice device)
        : LineLink(false, false), path_(std::move(path)), device_(std::move(device)) {}

    int fd() const override { return device_ ? device_->fd() : -1; }

    void drop() override {
        device_.reset();
        retry_at_ = clock_ms() + LINK_RETRY_MS;
    }

    void prepare(pollfd&, int64_t& due_ms) override {
        if (retry_at_ >= 0) due_ms = retry_at_;
    }

    void relink(short) override {
        const int64_t now = clock_ms();
        if (now < retry_at_) return;
        std::string error; // a failed attempt is tried again on the timer, its reason unshown
        device_ = SerialDevice::open(path_, error);
        if (!device_) {
            retry_at_ = now + LINK_RETRY_MS;
            return;
        }
        // Already reported when first refused; a reopened device gets what it accepts.
        std::string ignored;
        if (format_) device_->set_format(format_->speed, format_->line_control, ignored);
        if (modem_) device_->set_modem_lines(modem_->dtr, modem_->rts, ignored);
        retry_at_ = -1;
        linked();
    }

    void take_format(uint32_t speed, uint8_t line_control) override {
        format_ = Format{speed, line_control};
        if (!device_) return; // gone for now: given it when reopened
        std::string error;
        if (!device_->set_format(speed, line_control, error))
            report_refusal("the speed and format of", error);
    }

    void take_modem_lines(bool dtr, bool rts) override {
        modem_ = Modem{dtr, rts};
        if (!device_) return;
        std::string error;
        if (!device_->set_modem_lines(dtr, rts, error)) report_refusal("DTR and RTS of", error);
    }

private:
    void report_refusal(const char* what, const std::string& reason) {
        if (std::exchange(refusal_reported_, true)) return;
        report_failure(std::string("cannot set ") + what + " " + path_ + ": " + reason);
    }

    const std::string path_;
    std::optional<SerialDevice> device_;
    int64_t retry_at_ = -1; // while it is gone, when it is opened again
    // What the UART programmed, once it has.
    struct Format {
        uint32_t speed;
        uint8_t line_control;
    };
    struct Modem {
        bool dtr;
        bool rts;
    };
    std::optional<Format> format_;
    std::optional<Modem> modem_;
    bool refusal_reported_ = false;
};

} // namespace

std::unique_ptr<LineLink> device_link(std::string path, SerialDevice device) {
    return std::make_unique<DeviceLink>(std::move(path), std::move(device));
}

} // namespace platform
