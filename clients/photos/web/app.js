'use strict';

// The page of `vistrel-photos serve`. Photos go to the server as their bytes;
// faces come back with their boxes, descriptors and nearest enrolled entry.
// Labels are buttons over the photo: text in the document, never markup built
// from names, which any client of the service may have saved.

const state = {
  threshold: null, // the server's, from the first status
  margin: null, // the server's: the next person must lie this much farther

  maxUploadBytes: Infinity,
  photos: [],
  enrolling: null,
  correcting: null,
  person: null,
  nextPeople: null,
  nextPersonPhoto: 0,
  labelRounds: 0,
};

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function showMessage(text) {
  $('message').textContent = text;
}

async function readReply(response) {
  let reply;
  try {
    reply = await response.json();
  } catch {
    throw new Error(`the page's server answered status ${response.status} without a reply`);
  }
  if (!response.ok) {
    const err = new Error(reply.error || `status ${response.status}`);
    err.reply = reply;
    throw err;
  }
  return reply;
}

// A stored face this near (squared distance) is the face itself, enrolled.
const SAME_FACE = 1e-6;

/** The person said no to a question: nothing was changed. */
class Declined extends Error {}

// Asks the merge question the server put (a name that is someone else's) in its own dialog.
function confirmMerge(question, what) {
  return new Promise((resolve) => {
    $('merge-title').textContent = question;
    $('merge-text').textContent = what;
    $('merge-dialog').addEventListener('close', () => resolve($('merge-dialog').returnValue === 'merge'), { once: true });
    $('merge-dialog').returnValue = '';
    $('merge-dialog').showModal();
    $('merge-no').focus();
  });
}

// A change that the server may want confirmed as a merge: asked, then sent again with merge.
async function postOrMerge(path, body, what) {
  try {
    return await post(path, body);
  } catch (err) {
    if (!err.reply || !err.reply.merge) throw err;
    if (!(await confirmMerge(err.message, what(err.reply.merge)))) throw new Declined('nothing was changed');
    return post(path, { ...body, merge: true });
  }
}

const mergeText = ({ name, faces }) => `${name} is someone already, with ${plural(faces, 'face', 'faces')}: ` +
  `merging makes these faces ${name}'s too.`;

const NO_SERVER = "the page's server does not answer; is vistrel-photos serve still running?";

async function post(path, body) {
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch {
    throw new Error(NO_SERVER);
  }
  return readReply(response);
}

async function get(path) {
  let response;
  try {
    response = await fetch(path);
  } catch {
    throw new Error(NO_SERVER);
  }
  return readReply(response);
}

// "3 faces enrolled", and how many faces of the scanned photos are theirs when
// a library is scanned (naming a group enrols a few of its faces, not all).
function personCount(faces, inPhotos) {
  const enrolled = `${plural(faces, 'face', 'faces')} enrolled`;
  return inPhotos === undefined ? enrolled : `${plural(inPhotos, 'face', 'faces')} in the photos · ${faces} enrolled`;
}

function personRow({ name, faces, inPhotos }) {
  const row = element('li', 'person');
  row.dataset.name = name;
  row.dataset.faces = String(faces);
  const rename = element('button', 'rename', 'Rename');
  rename.type = 'button';
  rename.addEventListener('click', () => openPerson('rename', name, faces));
  const remove = element('button', 'remove', 'Remove');
  remove.type = 'button';
  remove.addEventListener('click', () => openPerson('remove', name, faces));
  const photos = element('button', 'photos', 'Photos');
  photos.type = 'button';
  photos.title = `Every scanned photo of ${name}`;
  photos.addEventListener('click', () => showPersonPhotos(name, false));
  row.append(element('span', 'person-name', name), element('span', 'person-count', personCount(faces, inPhotos)),
    photos, rename, remove);
  return row;
}

// The panel's first page again, or the page after the shown ones.
async function loadPeople(more) {
  const reply = await get(`/api/people?offset=${more ? state.nextPeople : 0}`);
  const rows = reply.people.map(personRow);
  if (more) $('people').append(...rows);
  else $('people').replaceChildren(...rows);
  state.nextPeople = reply.next;
  $('people-more').hidden = reply.next === null;
  $('people-empty').hidden = $('people').children.length > 0;
}

// The faces of name in the scanned photos, as thumbnails titled by their photo;
// more adds the next page to those shown.
async function showPersonPhotos(name, more) {
  const panel = $('person-photos');
  panel.hidden = false;
  $('person-photos-message').textContent = '';
  if (!more) {
    panel.dataset.name = name;
    state.nextPersonPhoto = 0;
    $('person-photos-title').textContent = `Photos of ${name}`;
    $('person-photos-faces').replaceChildren();
  }
  try {
    const reply = await get(`/api/people/photos?name=${encodeURIComponent(name)}&offset=${state.nextPersonPhoto}`);
    $('person-photos-title').textContent = `Photos of ${name}: ${plural(reply.total, 'face', 'faces')} in ` +
      `${plural(reply.photos, 'photo', 'photos')}`;
    $('person-photos-faces').append(...reply.faces.map(({ photo, box, thumb }) => {
      const item = element('figure', 'person-photo');
      item.dataset.photo = photo;
      item.dataset.box = `${box.x},${box.y},${box.width},${box.height}`;
      const image = element('img');
      image.src = thumb;
      image.alt = `${name} in ${photo}`;
      image.title = photo;
      item.append(image, element('figcaption', '', photo.split('/').pop()));
      return item;
    }));
    state.nextPersonPhoto = reply.next;
    $('person-photos-more').hidden = reply.next === null;
  } catch (err) {
    $('person-photos-message').textContent = err.message;
  }
  document.body.dataset.personPhotoRounds = String(Number(document.body.dataset.personPhotoRounds || 0) + 1);
}

async function refreshStatus() {
  const status = $('status');
  try {
    const reply = await get('/api/status');
    state.maxUploadBytes = reply.maxUploadBytes;
    if (state.threshold === null) {
      // The client's one threshold, until the slider is moved.
      state.threshold = reply.maxDistance;
      state.margin = reply.margin;
      $('threshold').value = String(reply.maxDistance);
      $('threshold-value').textContent = reply.maxDistance.toFixed(2);
      labelAll();
    }
    state.full = reply.room === 0;
    status.textContent = `${plural(reply.faces, 'face', 'faces')} enrolled` +
      ` (${plural(reply.people, 'person', 'people')}; room for ${reply.room} more) · service ${reply.service}` +
      (reply.unavailable === null ? '' : ` · unavailable: ${reply.unavailable}`);
    status.classList.toggle('error', reply.unavailable !== null);
    $('known-names').replaceChildren(...reply.names.map((name) => {
      const option = document.createElement('option');
      option.value = name;
      return option;
    }));
    await loadPeople(false);
  } catch (err) {
    status.textContent = err.message;
    status.classList.add('error');
    // Who is enrolled is not known: the panel says nothing rather than "Nobody".
    $('people').replaceChildren();
    $('people-empty').hidden = true;
    $('people-more').hidden = true;
  }
  document.body.dataset.statusRounds = String(Number(document.body.dataset.statusRounds || 0) + 1);
}

// A face is named by the command line's rule (naming.js, loaded before this
// script): its nearest person within the threshold and the next person a margin
// farther; the service's placeholder has no name, and an empty store no entry. A
// face the quality gates keep out is never named, and one the person marked
// "not X" is not named X again on this page.
function decisionOf(face) {
  if (state.threshold === null) return null;
  const decision = Naming.decideName(face.candidates, { threshold: state.threshold, margin: state.margin });
  if (decision.name !== null && face.not.has(decision.name)) return { ...decision, name: null, sure: false };
  return decision;
}

function isKnown(face) {
  const decision = decisionOf(face);
  return !face.unjudged && decision !== null && decision.name !== null;
}

function labelFace(face) {
  const decision = decisionOf(face);
  const word = Naming.verdict(decision, face.unjudged, { threshold: state.threshold ?? undefined });
  const text = Naming.labelText(decision, word);
  face.label.textContent = text;
  const known = word === 'sure' || word === 'likely';
  const nearest = decision && decision.nearest;
  const marked = nearest && face.not.has(nearest.name) ? ` (not ${nearest.name})` : '';
  face.button.title = word === 'unjudged' ? `${text}: ${face.unjudged}`
    : known ? `${text}: click if this is not ${decision.name}` : `${text}: click to name this face${marked}`;
  face.button.dataset.verdict = word;
  for (const name of ['sure', 'likely', 'unjudged']) face.button.classList.toggle(name, word === name);
  face.button.classList.toggle('known', known);
  face.button.classList.toggle('unknown', !known);
}

function labelAll() {
  for (const photo of state.photos) photo.faces.forEach(labelFace);
}

// Searches every shown face again (after a change to the store) and labels it anew.
async function searchAgain() {
  try {
    for (const photo of state.photos) {
      if (photo.faces.length === 0) continue;
      const reply = await post('/api/search', { descriptors: photo.faces.map((face) => face.descriptor) });
      photo.faces.forEach((face, i) => {
        face.candidates = reply.candidates[i];
      });
    }
    labelAll();
  } catch (err) {
    showMessage(`The labels could not be refreshed: ${err.message}`);
  }
  state.labelRounds += 1;
  document.body.dataset.labelRounds = String(state.labelRounds);
}

async function storeChanged() {
  await searchAgain();
  await refreshStatus();
}

function percent(part, whole) {
  return `${(100 * part) / whole}%`;
}

function showFaces(photo, reply) {
  const frame = element('div', 'frame');
  const image = element('img');
  // A photo browsers cannot show (HEIC, TIFF) comes with a preview of it.
  image.src = reply.preview ?? photo.url;
  image.alt = photo.name;
  image.width = reply.width;
  image.height = reply.height;
  photo.image = image;
  photo.width = reply.width;
  frame.append(image);
  photo.faces = reply.faces.map(({ box, descriptor, candidates, unjudged }, i) => {
    const button = element('button', 'face');
    button.type = 'button';
    button.dataset.box = `${box.x},${box.y},${box.width},${box.height}`;
    button.style.left = percent(box.x, reply.width);
    button.style.top = percent(box.y, reply.height);
    button.style.width = percent(box.width, reply.width);
    button.style.height = percent(box.height, reply.height);
    // A label goes above its box, or inside when the photo ends there; it
    // ends at the box's right edge near the photo's right edge.
    if (box.y < reply.height * 0.04) button.classList.add('at-top');
    if (box.x + box.width > reply.width * 0.85) button.classList.add('at-right');
    const label = element('span', 'label');
    button.append(label);
    const face = { index: i + 1, box, descriptor, candidates, unjudged, button, label, not: new Set() };
    button.addEventListener('click', () => {
      if (face.unjudged) showMessage(`Face ${face.index} of ${photo.name} is ${Naming.UNJUDGED} (${face.unjudged}): ` +
        'it is neither named nor enrolled.');
      else if (isKnown(face)) openCorrect(photo, face);
      else openEnrol(photo, face);
    });
    labelFace(face);
    frame.append(button);
    return face;
  });
  photo.figure.prepend(frame);
  const count = photo.faces.length;
  photo.caption.textContent = `${photo.name}: ${count === 0 ? 'no face found' : plural(count, 'face', 'faces')}`;
}

function upload(photo, file) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', '/api/photos');
    request.setRequestHeader('Content-Type', 'application/octet-stream');
    request.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) photo.progress.value = event.loaded / event.total;
    });
    request.upload.addEventListener('load', () => {
      photo.progress.removeAttribute('value');
      photo.caption.textContent = `${photo.name}: finding faces…`;
    });
    request.addEventListener('load', () => {
      let reply = null;
      try {
        reply = JSON.parse(request.responseText);
      } catch {
        // reported below
      }
      if (request.status === 200 && reply) resolve(reply);
      else reject(new Error((reply && reply.error) || `status ${request.status}`));
    });
    request.addEventListener('error', () => reject(new Error(NO_SERVER)));
    request.send(file);
  });
}

function addFigure(file) {
  const figure = element('figure', 'photo');
  figure.dataset.state = 'waiting';
  const caption = element('figcaption', '', `${file.name}: waiting…`);
  const progress = element('progress');
  progress.max = 1;
  progress.value = 0;
  const problem = element('p', 'message');
  figure.append(caption, progress, problem);
  $('photos').append(figure);
  return { name: file.name, figure, caption, progress, problem, faces: [], url: null };
}

async function addPhoto(photo, file) {
  photo.figure.dataset.state = 'working';
  photo.caption.textContent = `${file.name}: uploading…`;
  try {
    if (file.size > state.maxUploadBytes) {
      throw new Error(`larger than ${state.maxUploadBytes / (1024 * 1024)} MiB`);
    }
    const reply = await upload(photo, file);
    photo.url = URL.createObjectURL(file);
    showFaces(photo, reply);
    state.photos.push(photo);
    photo.figure.dataset.state = 'done';
  } catch (err) {
    photo.caption.textContent = file.name;
    photo.problem.textContent = `${file.name}: ${err.message}`;
    photo.figure.dataset.state = 'failed';
  } finally {
    photo.progress.remove();
  }
}

async function addPhotos(files) {
  showMessage('');
  // Every photo shows at once, each with its own state; they are sent one at a time.
  const photos = files.map(addFigure);
  for (const [i, file] of files.entries()) {
    $('progress-line').textContent = `Photo ${i + 1} of ${files.length}: ${file.name}`;
    await addPhoto(photos[i], file);
  }
  $('progress-line').textContent = `${plural(files.length, 'photo', 'photos')} done`;
  await refreshStatus();
}

// The face, cut out of its photo, on a small canvas of the dialog.
function drawThumb(canvas, photo, face) {
  const context = canvas.getContext('2d');
  context.clearRect(0, 0, canvas.width, canvas.height);
  // Boxes are in the photo's pixels; a preview has fewer.
  const scale = photo.image.naturalWidth / photo.width;
  const { x, y, width, height } = face.box;
  const side = Math.max(width, height);
  context.drawImage(photo.image, (x + width / 2 - side / 2) * scale, (y + height / 2 - side / 2) * scale,
    side * scale, side * scale, 0, 0, canvas.width, canvas.height);
}

function openEnrol(photo, face) {
  state.enrolling = { photo, face };
  drawThumb($('enrol-thumb'), photo, face);
  $('enrol-face').textContent = `Face ${face.index} of ${photo.name}, now unknown.`;
  $('enrol-message').textContent = state.full
    ? 'The store is full: remove people you no longer need (People, below), or run the service built for more.'
    : '';
  $('enrol-name').value = '';
  $('enrol-dialog').showModal();
  $('enrol-name').focus();
}

async function enrol(event) {
  event.preventDefault();
  const { face } = state.enrolling;
  const name = $('enrol-name').value.trim();
  if (name === '') {
    $('enrol-message').textContent = 'Type a name first.';
    return;
  }
  const submit = $('enrol-submit');
  submit.disabled = true;
  try {
    await postOrMerge('/api/enrol', { descriptor: face.descriptor, name }, mergeText);
    $('enrol-dialog').close();
    face.button.focus();
    showMessage('');
    await storeChanged();
  } catch (err) {
    $('enrol-message').textContent = err.message;
  } finally {
    submit.disabled = false;
  }
}

// "This is not X": the clicked face gets its right name, or loses X's. Only when it
// is the very face stored as X is that entry renamed or removed; else X's stored
// faces stay as they are and this face is enrolled under the name typed.
function openCorrect(photo, face) {
  const { index, name, distance } = decisionOf(face).nearest;
  const itself = distance <= SAME_FACE;
  state.correcting = { photo, face, entry: index, name, itself };
  drawThumb($('face-thumb'), photo, face);
  showStoredFace(index, name, itself);
  $('face-title').textContent = `This is not ${name}?`;
  $('face-text').textContent = itself
    ? `This face is enrolled as ${name}. Give it its right name, or remove it from the service.`
    : `It looks like the face stored as ${name} (right). Type its right name to enrol this face under it, ` +
      `or mark it as not ${name}. ${name}'s stored faces stay as they are.`;
  $('face-rename').textContent = itself ? 'Rename this face' : 'Enrol this face';
  $('face-remove').textContent = itself ? 'Remove this face' : `Not ${name}`;
  $('face-name').value = '';
  $('face-message').textContent = '';
  $('face-dialog').showModal();
  $('face-name').focus();
}

// The stored face beside the clicked one: the scanned face it was enrolled from,
// or a face on this page with its very descriptor, else words.
async function showStoredFace(index, name, itself) {
  const canvas = $('stored-thumb');
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
  $('stored-caption').textContent = `Stored as ${name}`;
  $('stored-figure').dataset.shown = 'none';
  if (itself) {
    $('stored-figure').hidden = true;
    return;
  }
  $('stored-figure').hidden = false;
  try {
    const stored = await get(`/api/entry?index=${index}`);
    const same = (descriptor) => descriptor.reduce((sum, x, i) => sum + (x - stored.embedding[i]) ** 2, 0) <= SAME_FACE;
    const onPage = state.photos.flatMap((photo) => photo.faces.map((face) => ({ photo, face })))
      .find(({ face }) => same(face.descriptor));
    if (onPage) {
      drawThumb(canvas, onPage.photo, onPage.face);
      $('stored-figure').dataset.shown = onPage.face.button.dataset.box;
    } else if (stored.thumb) {
      const image = new Image();
      image.addEventListener('load', () => canvas.getContext('2d').drawImage(image, 0, 0, canvas.width, canvas.height));
      image.src = stored.thumb;
      $('stored-figure').dataset.shown = 'scanned';
    } else {
      $('stored-caption').textContent = `Stored as ${name} (no picture of it is kept here)`;
    }
  } catch (err) {
    $('stored-caption').textContent = `Stored as ${name} (${err.message})`;
  }
}

async function correctFace(to) {
  const { face, entry, name, itself } = state.correcting;
  if (to !== undefined && to === '') {
    $('face-message').textContent = 'Type its right name first.';
    return;
  }
  if (to === undefined && !itself) {
    // Not X: nothing in the service changes; this page names the face X no more.
    face.not.add(name);
    labelFace(face);
    $('face-dialog').close();
    face.button.focus();
    return;
  }
  try {
    const body = { index: entry, name, descriptor: face.descriptor };
    if (to === undefined) await post('/api/face', body);
    else await postOrMerge('/api/face', { ...body, to }, mergeText);
    $('face-dialog').close();
    face.button.focus();
    await storeChanged();
  } catch (err) {
    $('face-message').textContent = err.message;
    if (!(err instanceof Declined)) await searchAgain();
  }
}

function openPerson(action, name, faces) {
  state.person = { action, name };
  const renaming = action === 'rename';
  $('person-title').textContent = renaming ? `Rename ${name}` : `Remove ${name}?`;
  $('person-text').textContent = renaming
    ? `All ${plural(faces, 'face', 'faces')} of ${name} get the new name.`
    : `${plural(faces, 'face', 'faces')} of ${name} will be removed from the service. This cannot be undone.`;
  $('person-name-label').hidden = !renaming;
  $('person-name').value = renaming ? name : '';
  $('person-submit').textContent = renaming ? 'Rename' : `Remove ${plural(faces, 'face', 'faces')}`;
  $('person-message').textContent = '';
  $('person-dialog').showModal();
  (renaming ? $('person-name') : $('person-cancel')).focus();
}

async function changePerson(event) {
  event.preventDefault();
  const { action, name } = state.person;
  const to = $('person-name').value.trim();
  if (action === 'rename' && to === '') {
    $('person-message').textContent = 'Type the new name first.';
    return;
  }
  try {
    if (action === 'rename') {
      await postOrMerge('/api/rename', { from: name, to },
        (other) => `${other.name} has ${plural(other.faces, 'face', 'faces')}: merging makes the two one person.`);
    }
    else await post('/api/forget', { name });
    $('person-dialog').close();
    await storeChanged();
  } catch (err) {
    $('person-message').textContent = err.message;
  }
}

// A face of a group: its thumbnail, a toggle that selects it for the group's
// actions, and × to take it out at once.
function groupFace(group, face) {
  const item = element('span', 'group-face');
  item.dataset.key = face.key;
  const pick = element('button', 'pick');
  pick.type = 'button';
  pick.setAttribute('aria-pressed', 'false');
  pick.title = `${face.photo}: select this face`;
  const image = element('img');
  image.src = face.thumb;
  image.alt = `a face in ${face.photo}`;
  pick.append(image);
  pick.addEventListener('click', () => {
    const selected = pick.getAttribute('aria-pressed') !== 'true';
    pick.setAttribute('aria-pressed', String(selected));
    item.classList.toggle('selected', selected);
  });
  const out = element('button', 'take-out', '×');
  out.type = 'button';
  out.title = 'Not this person: take this face out of the group';
  out.addEventListener('click', () => changeGroup('/api/groups/take-out', { group: group.number, face: face.key }));
  item.append(pick, out);
  return item;
}

function selectedFaces(row) {
  return [...row.querySelectorAll('.group-face.selected')].map((item) => item.dataset.key);
}

// A button of a group's actions on its selected faces.
function groupAction(row, label, act) {
  const button = element('button', 'group-action', label);
  button.type = 'button';
  button.addEventListener('click', () => {
    const faces = selectedFaces(row);
    if (faces.length === 0) {
      $('groups-message').textContent = 'Select faces first: click them.';
      return;
    }
    act(faces);
  });
  return button;
}

function groupRow(group) {
  const row = element('li', 'group');
  row.dataset.number = String(group.number);
  row.dataset.name = group.name ?? '';
  row.dataset.own = String(group.own);
  row.dataset.size = String(group.size);
  const who = group.name === null ? 'unknown' : group.own ? group.name : `looks like ${group.name}`;
  const title = element('h3', '', `Group ${group.number} · ${plural(group.size, 'face', 'faces')} · ${who}`);
  const thumbs = element('div', 'thumbs');
  thumbs.append(...group.faces.map((face) => groupFace(group, face)));
  // Every face of the group, a page at a time.
  let next = group.next;
  const more = element('button', 'more-faces', '');
  more.type = 'button';
  const showMore = () => {
    more.hidden = next === null;
    more.textContent = `More faces (${group.size - thumbs.children.length} more)`;
  };
  showMore();
  more.addEventListener('click', async () => {
    try {
      const page = await post('/api/groups/faces', { group: group.number, offset: next });
      thumbs.append(...page.faces.map((face) => groupFace(group, face)));
      next = page.next;
      showMore();
    } catch (err) {
      $('groups-message').textContent = err.message;
    }
    document.body.dataset.groupRounds = String(Number(document.body.dataset.groupRounds || 0) + 1);
  });
  const actions = element('div', 'group-actions');
  const moveTo = element('input', 'move-to');
  moveTo.setAttribute('list', 'known-names');
  moveTo.placeholder = 'group number or name';
  moveTo.setAttribute('aria-label', `Move the selected faces of group ${group.number} to`);
  actions.append(
    groupAction(row, 'Not a face', (faces) => changeGroups('/api/groups/not-a-face', { faces })),
    groupAction(row, 'Split off', (faces) => changeGroups('/api/groups/split', { group: group.number, faces })),
    moveTo,
    groupAction(row, 'Move', (faces) => {
      const to = moveTo.value.trim();
      if (to === '') {
        $('groups-message').textContent = 'Type the group number or the name to move them to.';
        return;
      }
      changeGroups('/api/groups/move', /^\d+$/.test(to) ? { faces, group: Number(to) } : { faces, name: to });
    }),
  );
  const ignore = element('button', 'ignore', 'Ignore this person');
  ignore.type = 'button';
  ignore.title = 'A stranger: hide this group (undo below)';
  ignore.addEventListener('click', () => changeGroups('/api/groups/ignore', { group: group.number, ignore: true }));
  actions.append(ignore);
  const form = element('form', 'name-group');
  const input = element('input');
  input.setAttribute('list', 'known-names');
  input.placeholder = 'Who is this?';
  input.setAttribute('aria-label', `Name of group ${group.number}`);
  const submit = element('button', '', group.own ? 'Rename this group' : 'Name this group');
  submit.type = 'submit';
  form.append(input, submit);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = input.value.trim();
    if (name === '') {
      $('groups-message').textContent = 'Type a name first.';
      return;
    }
    changeGroup('/api/groups/name', { group: group.number, name });
  });
  row.append(title, thumbs, more, form, actions);
  return row;
}

// An ignored group: its title and first faces, and the undo.
function ignoredRow(group) {
  const row = element('li', 'group ignored');
  row.dataset.number = String(group.number);
  row.dataset.size = String(group.size);
  const title = element('h3', '', `Group ${group.number} · ${plural(group.size, 'face', 'faces')} · ignored`);
  const thumbs = element('div', 'thumbs');
  for (const face of group.faces) {
    const item = element('span', 'group-face');
    item.dataset.key = face.key;
    const image = element('img');
    image.src = face.thumb;
    image.alt = `a face in ${face.photo}`;
    item.append(image);
    thumbs.append(item);
  }
  const undo = element('button', 'unignore', 'Undo ignore');
  undo.type = 'button';
  undo.addEventListener('click', () => changeGroups('/api/groups/ignore', { group: group.number, ignore: false }));
  row.append(title, thumbs, undo);
  return row;
}

function drawGroups(reply) {
  $('groups').replaceChildren(...reply.groups.map(groupRow));
  $('groups-note').textContent = reply.total > reply.groups.length
    ? `The ${reply.groups.length} largest of ${reply.total} groups are shown.` : '';
  $('ignored-groups').replaceChildren(...reply.ignored.map(ignoredRow));
  $('ignored-panel').hidden = reply.ignoredTotal === 0;
  $('ignored-title').textContent = `Ignored (${reply.ignoredTotal})`;
}

async function showGroups() {
  $('groups-message').textContent = '';
  $('groups-note').textContent = '';
  try {
    drawGroups(await post('/api/groups', {}));
  } catch (err) {
    $('groups-message').textContent = err.message;
  }
  document.body.dataset.groupRounds = String(Number(document.body.dataset.groupRounds || 0) + 1);
}

// A decision on the groups (not a face, split, move, ignore): the groups are drawn again.
async function changeGroups(path, body) {
  $('groups-message').textContent = '';
  try {
    drawGroups(await post(path, body));
  } catch (err) {
    $('groups-message').textContent = err.message;
  }
  document.body.dataset.groupRounds = String(Number(document.body.dataset.groupRounds || 0) + 1);
}

// Names a group or takes a face out of it; the group's row is drawn again.
async function changeGroup(path, body) {
  $('groups-message').textContent = '';
  try {
    const group = path === '/api/groups/name' ? await postOrMerge(path, body, mergeText) : await post(path, body);
    $('groups').querySelector(`li[data-number="${group.number}"]`).replaceWith(groupRow(group));
    if (group.apart) $('groups').append(groupRow(group.apart));
    if (path === '/api/groups/name') await storeChanged();
  } catch (err) {
    $('groups-message').textContent = err.message;
  }
  document.body.dataset.groupRounds = String(Number(document.body.dataset.groupRounds || 0) + 1);
}

function imageFiles(list) {
  return [...list].filter((file) => /^image\/(jpeg|png|webp|gif|tiff|hei[cf]|avif)$/.test(file.type) ||
    /\.(jpe?g|png|webp|gif|tiff?|hei[cf]|avif)$/i.test(file.name));
}

function start() {
  $('photo-input').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    addPhotos(files);
  });
  $('threshold').addEventListener('input', (event) => {
    const value = Number(event.target.value);
    if (event.target.value.trim() !== '' && Number.isFinite(value) && value >= 0) {
      state.threshold = value;
      $('threshold-value').textContent = value.toFixed(2);
      labelAll();
    }
  });
  const zone = document.documentElement;
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  zone.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    const files = imageFiles(event.dataTransfer.files);
    if (files.length === 0) showMessage('Only photos (JPEG, PNG, WebP, GIF, TIFF, HEIC, AVIF) can be dropped here.');
    else addPhotos(files);
  });
  $('enrol-form').addEventListener('submit', enrol);
  $('enrol-cancel').addEventListener('click', () => $('enrol-dialog').close());
  $('face-form').addEventListener('submit', (event) => {
    event.preventDefault();
    correctFace($('face-name').value.trim());
  });
  $('face-remove').addEventListener('click', () => correctFace(undefined));
  $('face-cancel').addEventListener('click', () => $('face-dialog').close());
  $('person-form').addEventListener('submit', changePerson);
  $('person-cancel').addEventListener('click', () => $('person-dialog').close());
  $('merge-dialog').addEventListener('cancel', () => {
    $('merge-dialog').returnValue = 'cancel';
  });
  $('group-button').addEventListener('click', showGroups);
  $('people-more').addEventListener('click', () => loadPeople(true).catch((err) => showMessage(err.message)));
  $('person-photos-more').addEventListener('click', () => showPersonPhotos($('person-photos').dataset.name, true));
  refreshStatus();
}

start();
