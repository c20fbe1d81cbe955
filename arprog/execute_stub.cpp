// TEMPORARY: stands in for the measurement until balance/ is on main. Delete then.
#include "balance/execute.h"

std::int32_t Ic = 0;
std::int32_t Jc = 0;

void execute(const bmp_t*, executeUi_t&, const char*) {}
