/* The public header is plain C: this file is built with -std=c11 -pedantic
 * -Werror and linked against the library. */
#include "dbutil.h"

#include <stddef.h>

int main(void) {
    int failures = 0;
    failures += sizeof table_item / sizeof table_item[0] != 55;
    failures += sizeof big5_table / sizeof big5_table[0] != 60;
    failures += sizeof song_name != 512 || sizeof singer_name != 512 || sizeof stroke_name != 512;
    failures += sizeof table_item[0].text != 128;
    failures += offsetof(StrokeRange, high2) != 4 * sizeof(int32_t);
    construct_reset(table_item);
    failures += table_item[31].value != -1;
    return failures;
}
