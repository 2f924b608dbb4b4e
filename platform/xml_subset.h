#pragma once

struct _xmlDoc;

namespace platform {

// Whether a document parsed by libxml2 carries an internal DTD subset (the
// declarations between "[" and "]" of its DOCTYPE). Every reader of outside
// XML refuses such a document: its entities would expand when a value is read.
// A DOCTYPE that only names an external DTD (property lists carry one) declares
// nothing that is read, since no DTD is ever loaded, and is accepted.
bool DeclaresInternalSubset(const _xmlDoc* document);

}  // namespace platform
