/* A plain C99 client: only the public header and the shared library. */
#include <velmarix/velmarix.h>

#include <stdio.h>
#include <string.h>

/* Calls the library's C entry points with good and bad arguments and compares the results with
   fixed values. The checks run in sequence and share one config, one handle and one text buffer,
   so later ones depend on what earlier ones left there. A failed check is printed and counted and
   the run goes on; the count decides the exit code. */
static int failures = 0;
/* The do/while wrapper makes the macro one statement, so the semicolon after it fits anywhere a
   statement does. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                               \
        }                                                             \
    } while (0)

static int events = 0;
static void on_event(void *handle, ORV_Status status, const char *text) {
    (void)handle; (void)status; (void)text;
    events++;
}

int main(void) {
    int32_t major = 0, minor = 0, patch = 0;
    char date[64];
    uint16_t types[32];
    uint32_t typesLen = 32;
    ORV_Config config;
    ORV_WrapperInst *handle = NULL;
    char text[32];
    const ORV_ConfigStructOrg *org;
    uint32_t fields = 0;
    uint8_t width = 0;

    CHECK(ORVgetVersion(&major, &minor, &patch, date, sizeof date, types, &typesLen) == ORV_StatusOk);
    CHECK(major == 2 && minor == 5 && patch == 0);
    /* typesLen goes in as the capacity, 32 entries, and comes back as the number of types, 26. */
    CHECK(typesLen == 26);

    CHECK(ORVinitConfig(&config) == ORV_StatusOk);
    org = ORVgetConfigStructOrg(&fields, &width);
    CHECK(org != NULL && fields == 37 && width == 8);
    /* A failed CHECK does not stop the run, so org is tested for null again before it is indexed. */
    CHECK(org != NULL && strcmp(org[35].name, "moxstreamFilename") == 0 && org[35].isPointer == 1);

    CHECK(ORVstatusToString(ORV_StatusTimeOut, text, sizeof text) == ORV_StatusOk);
    CHECK(strcmp(text, "ORV_StatusTimeOut") == 0);

    config.deviceType = 7;
    config.infoEventEx = on_event;
    CHECK(ORVopen(&config, &handle) == ORV_StatusInvalidParameter);
    CHECK(handle == NULL);
    /* The rejected open must have reported through infoEventEx exactly once. */
    CHECK(events == 1);

    /* Buffer rules and null handles as a C client meets them. */
    CHECK(ORVstatusToString(ORV_StatusOutOfMemory, text, 21) == ORV_StatusOutOfMemory);
    CHECK(ORVunitToString(ORV_UnitMillimeter, text, sizeof text) == ORV_StatusOk && strcmp(text, "mm") == 0);
    /* One entry short of the 26 types: the call must fail and leave typesLen at 25. */
    typesLen = 25;
    CHECK(ORVgetVersion(NULL, NULL, NULL, NULL, 0, types, &typesLen) == ORV_StatusOutOfMemory && typesLen == 25);
    CHECK(ORVclose(NULL) == ORV_StatusInvalidParameter);
    CHECK(ORVclose(&handle) == ORV_StatusInvalidParameter);
    CHECK(!ORVisRunning(NULL));
    CHECK(ORVfreeDeviceInfo(NULL) == ORV_StatusInvalidParameter);
    CHECK(ORVisEthDevice(0x5A79) && ORVisUsbDevice(0x5A79) && ORVisUartDevice(19540));

    /* The nine digits are the customary CRC test input, with well-known check values for both
       widths. */
    CHECK(crc16_ccitt((const uint8_t *)"123456789", 9) == 0x31C3);
    CHECK(CRC32ccitt((const uint8_t *)"123456789", 9) == 0xCBF43926u);

    if (failures == 0) printf("c_client: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
