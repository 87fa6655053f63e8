/*
 * File copy that never leaves a half-written destination: the data goes to a new
 * file next to the destination, which replaces it by rename only once complete.
 */
#ifndef SUMTAG_COPY_H
#define SUMTAG_COPY_H

#include <string>

#define SUMTAG_COPY_CHUNK 512u /* bytes per read and write */

/*
 * Copies src to dst. Returns false, leaving any existing dst and src untouched and no
 * temporary file behind, when src cannot be read, dst exists but cannot be opened for
 * writing (a directory, no write permission), or any read, write or rename fails.
 * An existing dst keeps its permission bits; a new one gets 0666 less the umask.
 */
bool sumtag_copy_file(const std::string &src, const std::string &dst);

#endif /* SUMTAG_COPY_H */
