// Reads the next item of an XML_PARSER's stream exactly as next_tag does,
// but keeps the attribute text of a tag: every character after the first
// white space up to ">", white space included and "/" excepted, at most
// size - 1 characters (further ones dropped). A tag without attributes and
// a text leave attrs empty. Result as next_tag: true means stop (end of
// input or an item too long), false means last_item is ready.
#pragma once

class XML_PARSER;

[[nodiscard]] bool next_tag_with_attributes(XML_PARSER& xp, char* attrs, int size);
