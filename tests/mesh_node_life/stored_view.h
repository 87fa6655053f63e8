/*
 * Every field of the node that the storage keeps, read from the node record and the
 * models into named values, so that two nodes can be compared field by field and a
 * difference is reported by name.
 */
#ifndef MESH_NODE_STORED_VIEW_H
#define MESH_NODE_STORED_VIEW_H

#include <map>
#include <string>

using StoredView = std::map<std::string, std::string>;

StoredView stored_view();
/* Names of the fields that differ (missing on one side counts), one per line. */
std::string stored_view_diff(const StoredView &a, const StoredView &b);

#endif
