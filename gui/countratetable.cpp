/*
 * Zeroes all eight pulse-count entries of the count table.
 */
#include "countratetable.h"

void CountRateTable::Init() {
    counts.fill(0);
}
