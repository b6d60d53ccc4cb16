// The Tango attribute object of one register, field or array.
#ifndef TANGO_REGISTER_ATTRIBUTE_H
#define TANGO_REGISTER_ATTRIBUTE_H

#include <tango.h>

#include "attribute_model.h"

namespace rtango {

// A heap object for DeviceImpl::add_attribute: scalar or spectrum of the
// model's type, writable as the map allows, with the map's unit and
// description in its default properties.
Tango::Attr *make_register_attribute(const AttributeModel &model);

}  // namespace rtango

#endif
