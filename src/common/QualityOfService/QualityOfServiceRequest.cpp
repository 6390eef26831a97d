/*
 * Implements the request as a handle to a heap-allocated field object that it alone owns.
 * Construction allocates that object, copying duplicates its contents, and the accessors read or
 * write it directly without checking values. No lock guards the fields, so a request changed by
 * one thread while others use it needs outside synchronisation.
 */
#include "common/QualityOfService/QualityOfServiceRequest.h"

#include "common/QualityOfService/Impl/QualityOfServiceRequestImpl.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {

QualityOfServiceRequest::QualityOfServiceRequest() : _pImpl(new QualityOfServiceRequestImpl) {
  QMX_VERIFY(_pImpl);
}

// Copies the fields into a new object; sharing the pointer would make both destructors delete it.
QualityOfServiceRequest::QualityOfServiceRequest(const QualityOfServiceRequest& other)
    : _pImpl(new QualityOfServiceRequestImpl(*other._pImpl)) {
  QMX_VERIFY(_pImpl);
}

QualityOfServiceRequest& QualityOfServiceRequest::operator=(const QualityOfServiceRequest& other) {
  // Overwrites the fields in place, so this request keeps its own allocation and nothing is freed.
  if (this != &other) *_pImpl = *other._pImpl;
  return *this;
}

// Defined here because the header only forward-declares the field class, and delete needs the
// complete type.
QualityOfServiceRequest::~QualityOfServiceRequest() { delete _pImpl; }

bool QualityOfServiceRequest::operator==(const QualityOfServiceRequest& other) const {
  return this == &other || _pImpl == other._pImpl || *_pImpl == *other._pImpl;
}

int32_t QualityOfServiceRequest::getBestRate() const { return _pImpl->bestRate; }
void QualityOfServiceRequest::setBestRate(int32_t rate) { _pImpl->bestRate = rate; }
int32_t QualityOfServiceRequest::getWorstRate() const { return _pImpl->worstRate; }
void QualityOfServiceRequest::setWorstRate(int32_t rate) { _pImpl->worstRate = rate; }
int32_t QualityOfServiceRequest::getBestTimeliness() const { return _pImpl->bestTimeliness; }
void QualityOfServiceRequest::setBestTimeliness(int32_t t) { _pImpl->bestTimeliness = t; }
int32_t QualityOfServiceRequest::getWorstTimeliness() const { return _pImpl->worstTimeliness; }
void QualityOfServiceRequest::setWorstTimeliness(int32_t t) { _pImpl->worstTimeliness = t; }
QualityOfServiceRequest::StreamPropertyEnum QualityOfServiceRequest::getStreamProperty() const {
  return _pImpl->streamProperty;
}
void QualityOfServiceRequest::setStreamProperty(StreamPropertyEnum property) {
  _pImpl->streamProperty = property;
}

}  // namespace common
}  // namespace qmx
