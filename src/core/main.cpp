// Start-up: the daemon's objects are made in a fixed order, then the event loop runs until
// the process ends.
#include "agent/callback.h"
#include "core/coordinator.h"
#include "dialplan/dial_plan.h"
#include "dsp/audio.h"
#include "group/svr.h"
#include "gsm/gpio.h"
#include "maintenance/auto_reload.h"
#include "platform/app.h"
#include "platform/log.h"

#include <csignal>
#include <cstdlib>

int main(int argc, char **argv)
{
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, nullptr, "ata");
    coordinator_init();
    audio_dev_init();
    ata_auto_reboot_init();
    if (gpio_init() < 0) {
        DEBUG_LOG(DL_INFO, "gpio init failed!");
        std::exit(-1);
    }
    if (create_channels() < 0) {
        DEBUG_LOG(DL_INFO, "create channels failed!");
        std::exit(-1);
    }
    if (ipin_callback_init() < 0)
        DEBUG_LOG(DL_INFO, "create ipin callback fail!");
    gpio_monitor_create();
    load_digit_map();
    svr_create();
    // From here on every pipe and socket of the daemon is open: a test may start talking.
    DEBUG_LOG(DL_DEBUG, "start-up done");
    app_run();
    return 0;
}
