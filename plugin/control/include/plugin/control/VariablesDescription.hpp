#pragma once

// The variables description: the XML text that tells the host's user
// interface which variables an instance has and how to lay them out. Its
// variable ids are the member names of the state tree; its status scale is
// built from the same table as the tree's status texts.

namespace quorvel {

// The same constant text for every instance, made once; never freed.
const char* GetVarsXMLText();

}  // namespace quorvel
