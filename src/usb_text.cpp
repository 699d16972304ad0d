/*
 * Both halves of an id pair go through the same single-id call, so their padding agrees.
 */
#include "usb_text.h"

#include <libusb.h>

#include "log.h"

std::string usb_id_text(uint32_t id, IdDigits digits) {
    std::string text = hex_lower(id);
    // Zeros are only added, so an id longer than four digits keeps them all.
    if (digits == IdDigits::four && text.size() < 4) text.insert(0, 4 - text.size(), '0');
    return text;
}

std::string usb_ids_text(uint32_t vid, uint32_t pid, IdDigits digits) {
    return usb_id_text(vid, digits) + ":" + usb_id_text(pid, digits);
}

std::string read_usb_string(libusb_device_handle* handle, uint8_t index) {
    if (handle == nullptr || index == 0) return "";
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    // A negative n is a libusb error code and must not become a length.
    return n > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n)) : "";
}
