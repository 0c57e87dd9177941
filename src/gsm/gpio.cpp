#include "gsm/gpio.h"

#include "platform/log.h"

int LIGHT(int id, int level)
{
    DEBUG_LOG(DL_DEBUG, "LED gpio %d level %d", id, level);
    return 0;
}
