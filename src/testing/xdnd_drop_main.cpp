// nimbrel-xdnd-drop: drops files on an X window as a file manager does, by
// the XDND protocol (version 5), for end-to-end tests that cannot drag with
// xdotool.
//
//   nimbrel-xdnd-drop WINDOW-ID FILE...
//
// The pointer is taken to be at the window's centre. The files are offered
// as text/uri-list. Exit code 0 when the target accepted and finished the
// drop, 1 when it refused it or did not answer within ten seconds, 2 for
// wrong arguments.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Highest version offered; main lowers it to the target's own when that is older, so a target at 4
// is greeted with 4.
constexpr long kVersion = 5;

struct Atoms {
  Atom aware, enter, position, status, drop, finished, leave, selection, action_copy, uri_list,
      stamp;
};

// The initialiser is positional, so the names must stay in the order in which Atoms declares its
// members. False makes the server create an atom that does not exist yet.
Atoms intern(Display* display) {
  auto a = [display](const char* name) { return XInternAtom(display, name, False); };
  return {a("XdndAware"),      a("XdndEnter"),     a("XdndPosition"),     a("XdndStatus"),
          a("XdndDrop"),       a("XdndFinished"),  a("XdndLeave"),        a("XdndSelection"),
          a("XdndActionCopy"), a("text/uri-list"), a("NIMBREL_XDND_TIME")};
}

// Percent-encodes what a file URI may not hold as it is.
std::string file_uri(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes are taken as unsigned because isalnum must not get a negative value and c >> 4 has
  // to stay within 0 to 15 as an index. A space (0x20) becomes %20, and a two-byte UTF-8 letter
  // becomes two escapes.
  for (unsigned char c : std::filesystem::absolute(path).string()) {
    if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Xlib takes format 32 data as longs, even where a long has 64 bits. With NoEventMask the event
// goes to the client that created the target window.
void send_client(Display* display, Window target, Atom type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i)
    event.xclient.data.l[i] = data[i];
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// A server time stamp: the time of a property change on our own window.
Time server_time(Display* display, Window source, Atom stamp) {
  // Writing zero bytes still raises a PropertyNotify, which carries the server's time. The wait
  // blocks until it comes, so PropertyChangeMask must already be selected on source.
  XChangeProperty(display, source, stamp, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XEvent event;
  XWindowEvent(display, source, PropertyChangeMask, &event);
  return event.xproperty.time;
}

void answer_selection(Display* display, const XSelectionRequestEvent& request, const Atoms& atoms,
                      const std::string& uris) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  // A requestor that names no property gets the data under the target atom instead.
  const Atom property = request.property != None ? request.property : request.target;
  if (request.selection == atoms.selection && request.target == atoms.uri_list) {
    // The data must be in place before the notify is sent, since the requestor reads it on that
    // event. For any other selection or target the property stays None, which tells the requestor
    // it was refused.
    XChangeProperty(display, request.requestor, property, atoms.uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uris.data()),
                    static_cast<int>(uris.size()));
    reply.xselection.property = property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: nimbrel-xdnd-drop WINDOW-ID FILE...\n";
    return 2;
  }
  // Base 0 takes decimal as well as 0x-prefixed hexadecimal ids.
  const Window target = std::strtoul(argv[1], nullptr, 0);
  std::string uris;
  for (int i = 2; i < argc; ++i)
    uris += file_uri(argv[i]) + "\r\n";

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "cannot open the display\n";
    return 1;
  }
  const Atoms atoms = intern(display);
  const Window root = DefaultRootWindow(display);
  // Never mapped: it only owns the selection and is the address to which the target sends its
  // answers.
  const Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, source, PropertyChangeMask);

  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, target, &attributes) == 0) {
    std::cerr << "no such window\n";
    return 1;
  }
  int root_x = 0;
  int root_y = 0;
  Window child;
  // XdndPosition wants root coordinates: an 800x600 window at 100,50 gives 500,350.
  XTranslateCoordinates(display, target, root, attributes.width / 2, attributes.height / 2, &root_x,
                        &root_y, &child);

  // The window names the newest protocol version it speaks; none: no drops.
  long version = 0;
  {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, target, atoms.aware, 0, 1, False, XA_ATOM, &type, &format,
                           &count, &rest, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
      // Format 32 properties come back as an array of long, hence the cast.
      version = std::min(kVersion, *reinterpret_cast<long*>(data));
    }
    if (data != nullptr)
      XFree(data);
  }
  if (version < 3) {
    std::cerr << "the window does not take drops\n";
    return 1;
  }

  const Time time = server_time(display, source, atoms.stamp);
  // Ownership comes before the first message, because the target may ask for the data as soon as
  // it knows of the drag.
  XSetSelectionOwner(display, atoms.selection, source, time);

  // The version sits in the top byte, so 5 gives 0x05000000. The clear lowest bit says that the
  // types all fit in the three slots that follow.
  send_client(display, target, atoms.enter,
              {static_cast<long>(source), version << 24, static_cast<long>(atoms.uri_list), 0, 0});
  // x goes in the upper 16 bits and y in the lower: 500,350 is sent as 0x01F4015E.
  send_client(display, target, atoms.position,
              {static_cast<long>(source), 0, (static_cast<long>(root_x) << 16) | root_y,
               static_cast<long>(time), static_cast<long>(atoms.action_copy)});

  bool dropped = false;
  // One limit for the whole exchange, not for each answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // XNextEvent would block past the deadline on an empty queue.
    if (XPending(display) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    // Requests are answered before and after the drop alike, as a target may read the list at
    // either stage.
    if (event.type == SelectionRequest) {
      answer_selection(display, event.xselectionrequest, atoms, uris);
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.status &&
               !dropped) {
      // Bit 0 of the second item says whether the target would take a drop here.
      if ((event.xclient.data.l[1] & 1) == 0) {
        send_client(display, target, atoms.leave, {static_cast<long>(source), 0, 0, 0, 0});
        std::cerr << "the window refused the drop\n";
        XCloseDisplay(display);
        return 1;
      }
      send_client(display, target, atoms.drop,
                  {static_cast<long>(source), 0, static_cast<long>(time), 0, 0});
      // Further status messages are ignored from now on, so the drop is sent only once.
      dropped = true;
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
      XCloseDisplay(display);
      return 0;
    }
  }
  std::cerr << (dropped ? "the drop did not finish\n" : "the window did not answer\n");
  XCloseDisplay(display);
  return 1;
}
