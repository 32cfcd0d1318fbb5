/*
 * Checks only that the fixture's connect() runs against a freshly started virtual device.
 */
#include "link/udp_link.h"
#include "support/device_fixture.h"

TEST_F(DeviceTest, GreetsTheVirtualDevice) { connect(); }
