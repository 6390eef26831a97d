// noxsub: the flat bus API from the command line. It initialises the API
// from "nox_api.cf" (found along $cfile_path, e.g. the etc/ directory),
// subscribes to subjects on the LUME or subject-addressing discipline and
// prints each record as it arrives, or publishes a form read from a form
// file. With tools/chansrv and tools/lumesvc it shows live records on
// 127.0.0.1.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus/flat_api/NoxApi.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/runtime/NoxPrint.h"
#include "toolsupport/ToolSupport.h"

namespace {

using namespace qmx::nox;

bool quit = false;
long wanted = 0;
long printed = 0;

void onSignal(void* signals, int, _NoxEventId*) {
  while (static_cast<qmx::tools::SignalPipe*>(signals)->take() != 0) quit = true;
}

void usage(FILE* out) {
  fputs(
      "usage: noxsub [options] SUBJECT...\n"
      "  --connect HOST:PORT  the channel server (tools/chansrv); default: NOX_CONNECT\n"
      "                       or nox_api.cf\n"
      "  --msa                subject addressing instead of LUME\n"
      "  --buffer             records as plain bytes instead of forms\n"
      "  --class NAME         the record class of form subscriptions (default: the\n"
      "                       class each record names)\n"
      "  --snapshot           the image only (LUME)\n"
      "  --count N            stop after N records (default 0: until SIGTERM or SIGINT)\n"
      "  --publish FILE       publish the form of this form file on the one SUBJECT,\n"
      "                       then exit\n"
      "  --help               this text\n"
      "The flat API reads nox_api.cf (and Entitle.cf for entitlement scheme 2) along\n"
      "$cfile_path; the sample files are in etc/. Each record prints as\n"
      "\"SUBJECT TYPE STATUS\" followed by its fields.\n",
      out);
}

void printValue(void*, int depth, uint32_t, const char* label, const char* value) {
  printf("  %*s%s = %s\n", depth * 2, "", label ? label : "", value ? value : "");
}

void onRecord(Sub_nox_node*, Nox_msg* m) {
  printf("%s %s %s\n", m->subject ? m->subject : "?", Nox_MsgTypeString(m->msgType),
         m->statusText ? m->statusText : "");
  if (m->form && m->format == NOX_FORMAT_FORM) {
    form_print(static_cast<FORM>(m->form), printValue, nullptr);
  } else if (m->form && m->size > 0) {
    std::string text(static_cast<const char*>(m->form), static_cast<size_t>(m->size));
    for (char& c : text)
      if (c < 32 || c > 126) c = '.';
    printf("  %d bytes: %s\n", m->size, text.c_str());
  }
  fflush(stdout);
  if (wanted > 0 && ++printed >= wanted) quit = true;
}

void onFailure(void* handle, int code) {
  const char* subject = "";
  intptr_t v = 0;
  if (Nox_GetProp(handle, NOX_PROPERTY_SUBJECT, &v) == NOX_OK) subject = reinterpret_cast<char*>(v);
  fprintf(stderr, "noxsub: %s: %s\n", subject, Nox_Errstr(static_cast<unsigned>(code)));
}

int publish(const std::string& file, const std::string& subject, int discipline) {
  FILE* fp = fopen(file.c_str(), "rb");
  if (!fp) {
    fprintf(stderr, "noxsub: cannot open %s\n", file.c_str());
    return 1;
  }
  FORM form = nullptr;
  form_read(fp, &form);
  fclose(fp);
  if (!form) {
    fprintf(stderr, "noxsub: %s holds no form: %s\n", file.c_str(), form_errstr(f_error));
    return 1;
  }
  FORMCLASS fc =
      formclass_get_handle_by_id(static_cast<int>(form_get(form, FORM_ID) & FORM_ID_MASK));
  Pub_nox_node* pub = nullptr;
  int rc =
      Nox_PublishCreate(&pub, subject.c_str(), NOX_FORMAT_FORM, fc, NOX_PROPERTY_SERVICE_DISCIPLINE,
                        static_cast<intptr_t>(discipline), NOX_PROPERTY_FAILURE_CALLBACK,
                        reinterpret_cast<intptr_t>(onFailure), 0);
  if (rc == NOX_OK) rc = Nox_Publish(pub, subject.c_str(), form, 0, 0);
  if (rc == NOX_OK) Nox_BlockingFlush();
  form_destroy(form);
  if (pub) Nox_PublishDestroy(pub);
  if (rc != NOX_OK) {
    fprintf(stderr, "noxsub: publish %s: %s\n", subject.c_str(),
            Nox_Errstr(static_cast<unsigned>(rc)));
    return 1;
  }
  printf("published %s\n", subject.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> subjects;
  std::string connect, className, publishFile;
  bool msa = false, buffer = false, snapshot = false;
  qmx::tools::ToolOptions args(argc, argv);
  while (args.next()) {
    if (args.help()) {
      usage(stdout);
      return 0;
    }
    if (args.is("--connect")) {
      args.value(&connect);
    } else if (args.is("--msa")) {
      msa = args.flag();
    } else if (args.is("--buffer")) {
      buffer = args.flag();
    } else if (args.is("--class")) {
      args.value(&className);
    } else if (args.is("--snapshot")) {
      snapshot = args.flag();
    } else if (args.is("--count")) {
      args.number(0, 1000000000, &wanted);
    } else if (args.is("--publish")) {
      args.value(&publishFile);
    } else if (!args.name().empty() && args.name()[0] != '-') {
      subjects.push_back(args.name());
    } else {
      args.unknown();
    }
  }
  if (args.error().empty() && subjects.empty()) args.fail("a SUBJECT is needed");
  if (args.error().empty() && !publishFile.empty() && subjects.size() != 1)
    args.fail("--publish takes exactly one SUBJECT");
  if (!args.error().empty()) {
    fprintf(stderr, "noxsub: %s\n", args.error().c_str());
    usage(stderr);
    return 2;
  }
  if (!connect.empty()) setenv("NOX_CONNECT", connect.c_str(), 1);

  qmx::tools::SignalPipe signals;
  std::string error;
  if (!signals.install({SIGTERM, SIGINT}, &error)) {
    fprintf(stderr, "noxsub: %s\n", error.c_str());
    return 1;
  }
  NoxSession* session = NoxProcessSession();
  if (!session) {
    fprintf(stderr, "noxsub: no bus session\n");
    return 1;
  }
  _NoxEventId* wake = nullptr;
  session->AddIo(&wake, signals.fd(), NOX_IO_READ, onSignal, &signals);
  if (chan_Init() != 0) {
    fprintf(stderr, "noxsub: cannot reach the channel server (see --connect)\n");
    return 1;
  }
  int rc = Nox_Init(0);
  if (rc != NOX_OK) {
    fprintf(stderr, "noxsub: initialisation: %s\n", Nox_Errstr(static_cast<unsigned>(rc)));
    return 1;
  }
  int discipline = msa ? NOX_DISCIPLINE_MSA : NOX_DISCIPLINE_LUME;
  if (!publishFile.empty()) {
    rc = publish(publishFile, subjects[0], discipline);
    Nox_Terminate();
    return rc;
  }
  FORMCLASS fc = nullptr;
  if (!className.empty() && !(fc = formclass_get_handle_by_name(className.c_str()))) {
    fprintf(stderr, "noxsub: no record class %s\n", className.c_str());
    return 1;
  }
  std::vector<Sub_nox_node*> handles;
  for (const std::string& s : subjects) {
    Sub_nox_node* h = nullptr;
    rc = Nox_Subscribe(&h, s.c_str(), fc, onRecord, nullptr, NOX_PROPERTY_SERVICE_DISCIPLINE,
                       static_cast<intptr_t>(discipline), NOX_PROPERTY_DATA_FORMAT,
                       static_cast<intptr_t>(buffer ? NOX_FORMAT_BUFFER : NOX_FORMAT_FORM),
                       NOX_PROPERTY_REQUEST_TYPE, static_cast<intptr_t>(snapshot ? 1 : 0),
                       NOX_PROPERTY_FAILURE_CALLBACK, reinterpret_cast<intptr_t>(onFailure), 0);
    if (rc != NOX_OK) {
      fprintf(stderr, "noxsub: subscribe %s: %s\n", s.c_str(),
              Nox_Errstr(static_cast<unsigned>(rc)));
      if (h) Nox_UnSubscribe(h);
      continue;
    }
    handles.push_back(h);
  }
  if (handles.empty()) return 1;
  printf("noxsub subscribed to %zu subject(s)\n", handles.size());
  fflush(stdout);
  while (!quit) session->MainLoopCycle();
  for (Sub_nox_node* h : handles) Nox_UnSubscribe(h);
  session->RemoveIo(wake);
  Nox_Terminate();
  printf("noxsub: %ld record(s)\n", printed);
  return 0;
}
