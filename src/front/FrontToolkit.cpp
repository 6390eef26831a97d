#include "front/FrontToolkit.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/qz/QZ5_Connection.h"
#include "adapters/sdov/SDOV_Connection.h"
#include "common/Context/Context.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigFiles.h"
#include "config/ConfigWarnings.h"
#include "config/StagingConfigDatabase.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceFactory.h"
#include "foundation/Support/OS/ThreadNice.h"
#include "front/BusNoticePackage.h"
#include "logger/AppLoggerInterestSpec.h"
#include "logger/AppLoggerMonitor.h"
#include "logger/ApplicationLogger.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/Session/Session.h"
#include "session/Subscriber/MarketDataSubscriber.h"

namespace qmx {
namespace front {

namespace {

// How far below q's thread the toolkit's threads run. q's thread holds
// itself to its dispatch budget in each callback; a toolkit thread at q's
// own priority on the same processor takes it over in the middle of one
// for a scheduler slice or two whenever it has a burst of work (a server
// of 50,000 items lost: their closing and stale statuses), so the callback
// lasts 13 to 18 ms. Five steps still let it do so for 7 ms; ten leave q's
// thread its processor while it runs (and the toolkit every processor q
// leaves idle).
constexpr int kToolkitThreadsBelowQ = 10;

// A session may run without connections for other users of the toolkit;
// q's items would wait on it for nothing, so the front refuses a
// "connectionList" that names none (empty, or separators only), naming the
// value as written. Empty when it names one or more.
std::string connectionListRefusal(const sessionLayer::SessionImpl& session) {
  if (session.getConnectionNames().size() > 0) return std::string();
  const config::ConfigTree* tree = session.getConfigTree();
  const std::string value =
      tree != nullptr ? tree->getChildAsString("connectionList", "").c_str() : "";
  return "Session '" + std::string(session.getComponentName().getName().c_str()) +
         "' cannot start: connectionList failed: \"" + value + "\" names no connection";
}

// Why q cannot use the session's connections, naming the first of its
// "connectionList" entries that the session did not start; empty when it
// started them all. q takes only the types the session starts itself and
// this library has an adapter for: a wire type is for an open-message-model
// consumer or provider, which the front never makes.
std::string connectionRefusal(const sessionLayer::SessionImpl& session) {
  using Start = sessionLayer::SessionImpl::ConnectionStart;
  for (const Start& start : session.getConnectionStarts()) {
    if (start.outcome == Start::Created) continue;
    const std::string head = "Connection '" + start.name + "'";
    if (start.outcome == Start::Wire ||
        !sessionLayer::Connection::isRegisteredSessionType(start.type.c_str())) {
      return head + " has the connection type '" + start.type +
             "', which q cannot use (the types are " +
             sessionLayer::Connection::registeredSessionTypes() + ")";
    }
    return head + " of type '" + start.type + "' cannot start" +
           (start.reason.empty() ? std::string("; the log says why") : ": " + start.reason);
  }
  return std::string();
}

// A list of bus transports alone ("QZ" connections) starts, for other users
// of the toolkit, but gives q nothing to subscribe through: the subscriber
// would be refused with its reason only in the log, so the front refuses
// the list, naming it as written. Empty when a connection subscribes.
std::string subscribingRefusal(const sessionLayer::SessionImpl& session) {
  const common::QMX_Vector<sessionLayer::Connection*> connections = session.getConnections();
  for (unsigned i = 0; i < connections.size(); ++i) {
    const sessionLayer::Connection* c = connections[i];
    if (c == nullptr) continue;
    const auto type = c->getConnectionType();
    if (type == sessionLayer::Connection::PEXED || type == sessionLayer::Connection::LUME3 ||
        type == sessionLayer::Connection::SDOV)
      return std::string();
  }
  const config::ConfigTree* tree = session.getConfigTree();
  const std::string value =
      tree != nullptr ? tree->getChildAsString("connectionList", "").c_str() : "";
  return "Session '" + std::string(session.getComponentName().getName().c_str()) +
         "' cannot start: connectionList failed: \"" + value +
         "\" names no connection q subscribes through (PEXED, LUME3 or SDOV; a QZ connection is "
         "the bus transport a LUME3 connection names)";
}

// q only subscribes. A LUME3 connection may run without a subscriber for
// other users of the toolkit (a publisher or a contributor alone), so the
// connection itself starts; q's items would wait on it for nothing, so the
// front refuses it, naming the key it lacks. Empty when none is such.
std::string subscriberRefusal(const sessionLayer::SessionImpl& session) {
  constexpr long kSubscribes = sessionLayer::MarketDataSubStreamConnCapability |
                               sessionLayer::MarketDataSubSnapshotConnCapability;
  const common::QMX_Vector<sessionLayer::Connection*> connections = session.getConnections();
  for (unsigned i = 0; i < connections.size(); ++i) {
    const sessionLayer::Connection* c = connections[i];
    if (c == nullptr || c->getConnectionType() != sessionLayer::Connection::LUME3) continue;
    // Set as the connection read its configuration, before the session
    // listed it.
    const auto* info = dynamic_cast<const sessionLayer::ConnectionInfo*>(c);
    if (info == nullptr || (info->getCapabilities() & kSubscribes) != 0) continue;
    return "Connection '" + std::string(c->getComponentName().getName().c_str()) +
           "' of type 'LUME3' cannot start: subscriberQZ_Connection failed: none is configured, "
           "and q only subscribes";
  }
  return std::string();
}

}  // namespace

FrontToolkit::~FrontToolkit() { tearDown(); }

int FrontToolkit::fail(ErrorText& error, const char* text) {
  error.set(text);
  tearDown();
  return kFailed;
}

int FrontToolkit::tkmain(const std::string& configFile, KdbDelivery& delivery, ErrorText& error,
                         KdbNotificationClient& notifier) {
  try {
    // Before the first toolkit thread starts.
    support::setBackgroundNice(kToolkitThreadsBelowQ);
    if (!common::Context::initialize()) return fail(error, "Can not initialize QMX Context");
    contextUp_ = true;
    configDb_ = config::ConfigDatabase::acquire("QMX");
    if (configDb_ == nullptr) return fail(error, "Unable to create ConfigDatabase");
    staging_ = config::StagingConfigDatabase::create();
    if (staging_ == nullptr) return fail(error, "StagingConfigDatabase");
    {
      // The file's warnings are told once it has loaded and merged: a start
      // refused here leaves none of them for the next init to tell again.
      config::ConfigWarningBatch warnings;
      if (!staging_->load(config::flatFile, configFile.c_str()) ||
          !configDb_->merge(*staging_, "")) {
        // A file that gives no setting is named, with why.
        const common::QMX_String why = config::whyNothingLoaded(*staging_);
        const std::string text = std::string("Unable to load QMX configuration") +
                                 (why.empty() ? "" : std::string(": ") + why.c_str());
        return fail(error, text.c_str());
      }
      warnings.keep();
    }
    queue_ = common::EventQueue::create("Queue1");
    if (queue_ == nullptr) return fail(error, "Unable to create EventQueue");
    appLogger_ = logger::ApplicationLogger::acquire("QMX");
    if (appLogger_ == nullptr) return fail(error, "Unable to acquire application logger.");
    monitor_ = appLogger_->createApplicationLoggerMonitor("LoggerMonitor", false);
    if (monitor_ == nullptr) return fail(error, "Unable to create ApplicationLoggerMonitor");
    logger::AppLoggerInterestSpec spec;
    spec.setMinSeverity(0);
    logClient_ = std::make_unique<AppLoggerClient>();
    logHandle_ = monitor_->registerLoggerClient(*queue_, spec, *logClient_, nullptr);
    // From here what the bus code would print (into q's own streams) goes to
    // the log, for as long as the log exists.
    busNotices_ = BusNoticePackage::initialize();
    // The session creates its connections through the connection-type
    // factory; "PEXED", "QZ", "LUME3" and "SDOV" work once registered.
    sessionLayer::PEXED_Connection::registerWithConnectionFactory();
    sessionLayer::QZ5_Connection::registerWithConnectionFactory();
    sessionLayer::LUME3_Connection::registerWithConnectionFactory();
    sessionLayer::SDOV_Connection::registerWithConnectionFactory();
    // A session's VEL provider listens for wire consumers through "LYNX_PROV".
    static std::once_flag lynxProv;
    std::call_once(lynxProv,
                   [] { sessionLayer::LYNX_Prov_Connection::registerWithConnectionFactory(); });
    session_ = sessionLayer::Session::acquire("SessionPEXED", nullptr);
    if (session_ == nullptr) return fail(error, "Unable to create Session");
    // A session in latency mode creates none of its listed connections and
    // drops their connection and service statuses (that mode serves the
    // wire consumers, which make their own): the front would start, take
    // subscriptions and never deliver anything. Refused here instead.
    const auto* factory = dynamic_cast<const common::EventSourceFactory*>(session_);
    if (factory != nullptr &&
        factory->getPerfOptimizationMode() == common::EventSourceFactory::Latency) {
      return fail(error, kLatencyRefused);
    }
    // A connection the session could not start would leave its items to
    // wait for nothing, and q would hear no dis[] for it: refused here,
    // saying which and why.
    if (const auto* impl = dynamic_cast<const sessionLayer::SessionImpl*>(session_)) {
      const std::string noConnection = connectionListRefusal(*impl);
      if (!noConnection.empty()) return fail(error, noConnection.c_str());
      const std::string refusal = connectionRefusal(*impl);
      if (!refusal.empty()) return fail(error, refusal.c_str());
      const std::string noneSubscribes = subscribingRefusal(*impl);
      if (!noneSubscribes.empty()) return fail(error, noneSubscribes.c_str());
      const std::string noSubscriber = subscriberRefusal(*impl);
      if (!noSubscriber.empty()) return fail(error, noSubscriber.c_str());
      // A group of "ServiceGroupList" without its configuration or its
      // "ServiceList" would leave its items to wait for no service.
      const std::string groupRefusal = impl->getServiceGroupRefusal();
      if (!groupRefusal.empty()) return fail(error, groupRefusal.c_str());
      // What the configuration asks for and the session will not do (a
      // service listed by a third connection) starts all the same; the user
      // who wrote it hears of it here, not only in the log.
      for (const std::string& warning : impl->getStartWarnings())
        std::fprintf(stderr, "%s\n", warning.c_str());
      std::fflush(stderr);
    }
    subscriber_ = session_->createMarketDataSubscriber("MDSubscriber1", false, nullptr);
    if (subscriber_ == nullptr) return fail(error, "Unable to create MarketDataSubscriber");
    client_ = std::make_unique<PexedClient>(*queue_, subscriber_, delivery, error);
    client_->init();
    // On the queue of connection events and on each road's queue.
    client_->setNotificationClient(&notifier);
    notifier_ = &notifier;
    return kUp;
  } catch (const common::Exception& e) {
    printQmxException(e, error);
  } catch (const std::exception& e) {
    error.set((std::string("Unable to start the toolkit: ") + e.what()).c_str());
  } catch (...) {
    error.set("Unable to start the toolkit: unknown exception");
  }
  tearDown();
  return kFailed;
}

void FrontToolkit::tearDown() {
  if (client_ != nullptr && notifier_ != nullptr) client_->setNotificationClient(nullptr);
  notifier_ = nullptr;
  client_.reset();
  if (subscriber_ != nullptr) subscriber_->destroy();
  subscriber_ = nullptr;
  if (session_ != nullptr) session_->release();
  session_ = nullptr;
  // The redirection stays until the context's shut-down has stopped the
  // threads that run the bus code (a connect under way may still report).
  if (busNotices_ != nullptr) busNotices_->uninitialize();
  busNotices_ = nullptr;
  if (monitor_ != nullptr && logHandle_ != nullptr) monitor_->unregisterLoggerClient(logHandle_);
  logHandle_ = nullptr;
  monitor_ = nullptr;  // the logger's last release destroys its monitors
  if (appLogger_ != nullptr) appLogger_->release();
  appLogger_ = nullptr;
  if (queue_ != nullptr) queue_->destroy();
  queue_ = nullptr;
  logClient_.reset();
  if (staging_ != nullptr) staging_->destroy();
  staging_ = nullptr;
  if (configDb_ != nullptr) configDb_->release();
  configDb_ = nullptr;
  if (contextUp_) common::Context::uninitialize();
  contextUp_ = false;
  // Threads the program starts after the front is gone keep its priority.
  support::setBackgroundNice(0);
}

}  // namespace front
}  // namespace qmx
