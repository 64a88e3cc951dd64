'use strict';

// XMP sidecars holding a photo's named faces as face regions in the Metadata
// Working Group's schema (mwg-rs:Regions), the convention photo managers read:
// each region is the face's box, its centre and sides as fractions of the
// photo's sides, as the photo is shown upright.

const CREATOR = 'vistrel-photos';

function attribute(text) {
  return text.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A fraction of a side, to a tenth of a pixel of a 10,000-pixel photo.
const fraction = (value) => String(Number(value.toFixed(6)));

/**
 * regionsXmp(photo, faces)
 *   requires: photo {width, height} the upright photo's sides; faces [{name, box: {x, y,
 *             width, height}}], boxes in those pixels; names passed checkName
 *   ensures:  returns an XMP packet (UTF-8 text) with one Face region per face, named,
 *             applied to those dimensions, and CreatorTool vistrel-photos (how
 *             isOurSidecar knows it)
 */
function regionsXmp(photo, faces) {
  const regions = faces.map(({ name, box }) => [
    '      <rdf:li>',
    `       <rdf:Description mwg-rs:Name="${attribute(name)}" mwg-rs:Type="Face">`,
    `        <mwg-rs:Area stArea:x="${fraction((box.x + box.width / 2) / photo.width)}"` +
      ` stArea:y="${fraction((box.y + box.height / 2) / photo.height)}"` +
      ` stArea:w="${fraction(box.width / photo.width)}" stArea:h="${fraction(box.height / photo.height)}"` +
      ' stArea:unit="normalized"/>',
    '       </rdf:Description>',
    '      </rdf:li>',
  ].join('\n'));
  return [
    '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>',
    '<x:xmpmeta xmlns:x="adobe:ns:meta/">',
    ' <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">',
    '  <rdf:Description rdf:about=""',
    '    xmlns:xmp="http://ns.adobe.com/xap/1.0/"',
    '    xmlns:mwg-rs="http://www.metadataworkinggroup.com/schemas/regions/"',
    '    xmlns:stArea="http://ns.adobe.com/xmp/sType/Area#"',
    '    xmlns:stDim="http://ns.adobe.com/xap/1.0/sType/Dimensions#"',
    `    xmp:CreatorTool="${CREATOR}">`,
    '   <mwg-rs:Regions rdf:parseType="Resource">',
    `    <mwg-rs:AppliedToDimensions stDim:w="${photo.width}" stDim:h="${photo.height}" stDim:unit="pixel"/>`,
    '    <mwg-rs:RegionList>',
    '     <rdf:Bag>',
    ...regions,
    '     </rdf:Bag>',
    '    </mwg-rs:RegionList>',
    '   </mwg-rs:Regions>',
    '  </rdf:Description>',
    ' </rdf:RDF>',
    '</x:xmpmeta>',
    '<?xpacket end="w"?>',
    '',
  ].join('\n');
}

/** ensures: whether text (a sidecar's content) is one regionsXmp wrote */
function isOurSidecar(text) {
  return text.includes(`xmp:CreatorTool="${CREATOR}"`);
}

module.exports = { isOurSidecar, regionsXmp };
