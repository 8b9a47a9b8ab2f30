/*
 * Claims a well-known name over one session bus connection, then asks the bus daemon over a second
 * connection whether that name has an owner.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "Support/Environment.h"

TEST(Environment, ANameIsOwnedOnThePrivateSessionBus) {
  testing_support::requireSessionBus();
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_open_user(&bus), 0);
  ASSERT_GE(sd_bus_request_name(bus, "org.mpris.MediaPlayer2.murmelo_env_check", 0), 0);
  sd_bus* other = nullptr;
  ASSERT_GE(sd_bus_open_user(&other), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(other, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", "org.mpris.MediaPlayer2.murmelo_env_check"),
            0)
      << (error.message ? error.message : "");
  // sd-bus stores a D-Bus boolean as a full int, so a C++ bool here would be written past its end.
  int owned = 0;
  ASSERT_GE(sd_bus_message_read(reply, "b", &owned), 0);
  EXPECT_TRUE(owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_unref(other);
  sd_bus_unref(bus);
}
