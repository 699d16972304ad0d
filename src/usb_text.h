// How a USB device's ids and strings become text: the vendor:product pair
// in the lines and the listing, and the string descriptors (serial number,
// product name) read from an open device.
#pragma once

#include <cstdint>
#include <string>

struct libusb_device_handle;

// The lines on standard error write an id as short as it goes ("46d"), as
// they always have; the listing pads it to the four digits of lsusb ("046d"),
// which is what a viewer compares with.
enum class IdDigits { as_needed, four };

// One id in lower-case hexadecimal without prefix: 0x1b3f -> "1b3f".
std::string usb_id_text(uint32_t id, IdDigits digits);

// "1b3f:2002".
std::string usb_ids_text(uint32_t vid, uint32_t pid, IdDigits digits);

// String descriptor `index` of an open device in ASCII (libusb replaces
// what is not ASCII with '?'); empty for a null handle, index 0 (the device
// has no such string) or a string that could not be read.
std::string read_usb_string(libusb_device_handle* handle, uint8_t index);
