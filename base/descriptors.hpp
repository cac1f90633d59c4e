// Keeping this program's descriptors out of the programs it starts.
//
// Everything this program opens itself is opened close-on-exec. Some libraries it links open
// their sockets and files without that flag, and WebKitGTK starts its web and network processes
// with every descriptor that lacks it, so a library's descriptor (or a listening socket) would
// live on in a child that never uses it.
#pragma once

namespace lanternix::base {

// Marks every descriptor of this process above standard error close-on-exec. Called on the GUI
// thread just before a web process may start; a descriptor a library opens later without the
// flag stays open across exec until the next call.
void mark_descriptors_close_on_exec();

} // namespace lanternix::base
