// Device parameters. The start-up step fetches nothing: the built-in values hold for
// the life of the process.
#include "identity/http_request.h"

#include "modules/logger/mylog.h"

int request_date()
{
    my_zlog_info("HTTP Mode 2: 执行代码B");
    return 0;
}
