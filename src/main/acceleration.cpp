/*
 * Settles how the page is drawn by going through its inputs in order of precedence: an explicit
 * setting, then Mesa's software switches, then the presence of a render node.
 * read_acceleration_env fills the three environment strings and leaves render_node false, so the
 * caller has to set that before choose_acceleration, which reads no environment itself.
 */
#include "main/acceleration.h"

#include <string_view>

namespace vantel {

namespace {

enum class Switch { On, Off, Auto, Unknown };

Switch read_switch(const std::optional<std::string>& value) {
  if (!value) return Switch::Auto;
  const std::string v = ascii_lower(*value);
  if (v.empty() || v == "auto") return Switch::Auto;
  if (v == "on" || v == "1" || v == "yes" || v == "true") return Switch::On;
  if (v == "off" || v == "0" || v == "no" || v == "false") return Switch::Off;
  return Switch::Unknown;
}

// Mesa reads LIBGL_ALWAYS_SOFTWARE as a boolean: unset, empty, "0" or "false" leave it off.
bool mesa_forced_software(const AccelerationInputs& in) {
  if (in.always_software) {
    const std::string v = ascii_lower(*in.always_software);
    if (!v.empty() && v != "0" && v != "false" && v != "no" && v != "n") return true;
  }
  // Reached also when LIBGL_ALWAYS_SOFTWARE holds a false value: "0" there does not outweigh
  // GALLIUM_DRIVER=llvmpipe.
  if (in.gallium_driver) {
    const std::string v = ascii_lower(*in.gallium_driver);
    if (v == "llvmpipe" || v == "softpipe" || v == "swr") return true;
  }
  return false;
}

std::optional<std::string> value_of(EnvReader env, const char* name) {
  auto v = env(name);
  // A value that is not UTF-8 counts as absent, so for the forced setting it means Auto and gives
  // no warning.
  if (!v || !v->utf8) return std::nullopt;
  return v->bytes;
}

}  // namespace

AccelerationInputs read_acceleration_env(EnvReader env) {
  AccelerationInputs in;
  in.forced = value_of(env, "VANTEL_HARDWARE_ACCELERATION");
  in.always_software = value_of(env, "LIBGL_ALWAYS_SOFTWARE");
  in.gallium_driver = value_of(env, "GALLIUM_DRIVER");
  return in;
}

AccelerationChoice choose_acceleration(const AccelerationInputs& in) {
  AccelerationChoice out;
  switch (read_switch(in.forced)) {
    case Switch::On:
      out.acceleration = Acceleration::Default;
      out.reason = "VANTEL_HARDWARE_ACCELERATION turns it on";
      return out;
    case Switch::Off:
      out.acceleration = Acceleration::Never;
      out.reason = "VANTEL_HARDWARE_ACCELERATION turns it off";
      return out;
    case Switch::Unknown:
      // `forced` can be dereferenced because read_switch gives Unknown only for a present value.
      // Unlike the returns above, the break goes on to the machine checks, so the result carries
      // both a warning and a reason.
      out.warning = "VANTEL_HARDWARE_ACCELERATION='" + *in.forced +
                    "' is not one of on, off, auto; deciding from the machine";
      break;
    case Switch::Auto:
      break;
  }
  if (mesa_forced_software(in)) {
    out.acceleration = Acceleration::Never;
    out.reason = "Mesa is told to draw in software";
  } else if (!in.render_node) {
    out.acceleration = Acceleration::Never;
    out.reason = "no GPU render node under /dev/dri";
  } else {
    out.acceleration = Acceleration::Default;
    out.reason = "a GPU render node is present";
  }
  return out;
}

}  // namespace vantel
